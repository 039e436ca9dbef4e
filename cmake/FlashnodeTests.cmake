# One test executable per tests/*_test.cpp file, so that a suite builds and runs on its own.
# LOCKS takes "stem=lock" entries: the suite of tests/<stem>.cpp holds that CTest resource lock
# (for a fixed port that its tests bind).
function(flashnode_add_test_dir)
    cmake_parse_arguments(T "" "PREFIX" "LIBS;LOCKS" ${ARGN})
    if(NOT FLASHNODE_BUILD_TESTS)
        return()
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    foreach(src IN LISTS sources)
        get_filename_component(stem ${src} NAME_WE)
        set(target ${T_PREFIX}_${stem})
        add_executable(${target} ${src})
        target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
        set(lock_properties "")
        foreach(entry IN LISTS T_LOCKS)
            if(entry MATCHES "^${stem}=(.+)$")
                list(APPEND lock_properties RESOURCE_LOCK ${CMAKE_MATCH_1})
            endif()
        endforeach()
        gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                             PROPERTIES LABELS ${T_PREFIX} ${lock_properties})
    endforeach()
endfunction()
