/*
 * Gives tests scoped environment variables and scratch folders, each undone by its destructor.
 */
#include "testing/TestEnvironment.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace tessarine::testing {

namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change, since setenv may invalidate getenv's pointer.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& base) {
    static std::atomic<int> counter{0};
    // Process id plus counter keeps names distinct across concurrent processes and objects.
    path_ = base / ("tessarine-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    // Clears leftovers from an earlier process with the same id.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace tessarine::testing
