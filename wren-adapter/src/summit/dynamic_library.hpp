#pragma once

#include <expected>
#include <memory>
#include <string>

namespace wren::adapter::summit {

// A shared library loaded at run time; unloaded when the last owner goes.
class DynamicLibrary {
  public:
    // Loads `file_name` through the system's standard search (a name with a slash is taken as a
    // path). The error is the loader's own text.
    static std::expected<DynamicLibrary, std::string> load(const std::string& file_name);

    // The address of the exported symbol, or null when the library has none of that name.
    void* symbol(const char* name) const;

  private:
    struct Closer {
        void operator()(void* handle) const;
    };

    explicit DynamicLibrary(void* handle) : handle_(handle) {}

    std::unique_ptr<void, Closer> handle_;
};

}  // namespace wren::adapter::summit
