#pragma once

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

namespace vesperly::testing {

/// A fresh temporary tree that HOME, the XDG folders (runtime folder included,
/// mode 0700) and the time zone (UTC, so log lines have predictable bytes) point
/// at while it exists, so no test reads or writes the user's own files. Call
/// before the application object is made.
class PrivateHome {
public:
    explicit PrivateHome(const char* prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) return;
        root_ = pattern;
        for (const auto& [variable, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                                               {"XDG_STATE_HOME", "state"}, {"XDG_DATA_HOME", "data"},
                                               {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
            std::filesystem::create_directories(root_ / folder);
            ::setenv(variable, (root_ / folder).c_str(), 1);
        }
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~PrivateHome() {
        std::error_code ignored;
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    /// False when the tree could not be made.
    bool ok() const noexcept { return !root_.empty(); }

private:
    std::filesystem::path root_;
};

}  // namespace vesperly::testing
