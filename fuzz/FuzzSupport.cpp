/*
 * Gives the fuzz targets a scratch folder per process, a way to overwrite files in it and a log
 * sink that discards what it receives.
 */
#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "shared/AppLogger.h"

namespace tessarine::fuzz {

namespace fs = std::filesystem;

namespace {

class SilentSink final : public UnifiedLogSink {
public:
    bool isEnabled(AppLogger::Level) const override { return false; }
    void write(const AppLogger&, AppLogger::Level, std::string_view) override {}
};

}  // namespace

const fs::path& scratchFolder() {
    static const fs::path folder = [] {
        const fs::path path = fs::temp_directory_path() / ("tessarine-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(path);
        // std::atexit takes a plain function pointer, so the lambda cannot capture `path` and
        // builds it again from the process id. The error code keeps a failed removal from throwing
        // during exit.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("tessarine-fuzz-" + std::to_string(::getpid())), ec);
        });
        return path;
    }();
    return folder;
}

void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void silenceEngineLog() { setUnifiedLogSink(std::make_shared<SilentSink>()); }

}  // namespace tessarine::fuzz
