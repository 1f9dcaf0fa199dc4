#include "store/MLModelConfigurationUtils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tessarine::MLModelConfigurationUtils {

namespace fs = std::filesystem;

namespace {

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
        return result->pw_dir;
    }
    return "/";
}

fs::path dataHome() {
    if (const char* value = std::getenv("XDG_DATA_HOME"); value && *value == '/') return value;
    return homeDirectory() / ".local" / "share";
}

}  // namespace

fs::path defaultModelsDirectory(std::optional<Repo> repo) {
    fs::path directory = dataHome() / "Tessarine" / "Models";
    if (repo) directory /= repo->folderName();
    return directory;
}

ml::ModelConfiguration defaultConfiguration(ml::ComputeUnits computeUnits) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

}  // namespace tessarine::MLModelConfigurationUtils
