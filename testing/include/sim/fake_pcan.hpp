#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "sim/fake_pcan_control.hpp"

namespace sim {

// The fake library, loaded into the test process by its path for as long as this lives. A
// channel the test opens from the same path shares the library and so its script.
class FakePcanLibrary {
  public:
    static std::string path() { return FAKE_PCANBASIC_PATH; }
    static std::string directory() { return FAKE_PCANBASIC_DIR; }

    FakePcanLibrary() : handle_(::dlopen(FAKE_PCANBASIC_PATH, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr)
            throw std::runtime_error(std::string("cannot load the fake library: ") + ::dlerror());
        using Entry = FakePcanControl* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle_, "fake_pcan_control"));
        if (entry == nullptr) {
            ::dlclose(handle_);
            throw std::runtime_error("the fake library has no fake_pcan_control");
        }
        control_ = entry();
        control_->reset();
    }
    ~FakePcanLibrary() {
        control_->reset();
        ::dlclose(handle_);
    }
    FakePcanLibrary(const FakePcanLibrary&) = delete;
    FakePcanLibrary& operator=(const FakePcanLibrary&) = delete;

    FakePcanControl& operator*() { return *control_; }
    FakePcanControl* operator->() { return control_; }

  private:
    void* handle_;
    FakePcanControl* control_ = nullptr;
};

}  // namespace sim
