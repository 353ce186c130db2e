// An environment variable set for a while, put back as it was.  The console
// services keep the settings they read; they are told to read them again
// after each change (no other thread calls them meanwhile).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "xplat_settings.h"

namespace vpdctl {

class EnvSwap {
public:
    EnvSwap(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
        xplat_settings_reread();
    }
    ~EnvSwap() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
        xplat_settings_reread();
    }
    EnvSwap(const EnvSwap &) = delete;
    EnvSwap &operator=(const EnvSwap &) = delete;
private:
    const char *name_;
    std::optional<std::string> old_;
};

}  // namespace vpdctl
