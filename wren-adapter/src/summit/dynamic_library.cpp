/*
 * Loads a shared library through dlopen and owns the handle in a unique_ptr whose Closer calls
 * dlclose; symbol looks names up in the loaded library.
 */
#include "summit/dynamic_library.hpp"

#include <dlfcn.h>

namespace wren::adapter::summit {

std::expected<DynamicLibrary, std::string> DynamicLibrary::load(const std::string& file_name) {
    // Read any stale error first, so the text below belongs to this load.
    ::dlerror();
    // RTLD_NOW binds every symbol now, so an unresolved one fails this load instead of a later
    // call.
    void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        if (text == nullptr || *text == '\0')
            return std::unexpected(
                std::string("dlopen failed, but system did not report the error"));
        return std::unexpected(std::string(text));
    }
    return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const {
    return ::dlsym(handle_.get(), name);
}

void DynamicLibrary::Closer::operator()(void* handle) const {
    if (handle != nullptr)
        ::dlclose(handle);
}

}  // namespace wren::adapter::summit
