#pragma once

#include <mutex>
#include <string>

#include "shared/AppLogger.h"

namespace tessarine {

/// A one-line description of the machine for diagnostic log lines.
namespace SystemInfo {

/// "Linux <kernel release>, arch=<machine>, chip=<CPU model name>,
/// cores=<online>/<configured>, mem=<physical memory>", e.g.
/// "Linux 6.1.0-18-amd64, arch=x86_64, chip=AMD EPYC 7763 64-Core Processor,
/// cores=2/2, mem=7.76 GB". Computed once per process.
const std::string& summary();

/// Formats a byte count in binary units the way a memory size is usually shown:
/// "512 bytes", "4 KB", "1.5 MB", "7.76 GB".
std::string formatMemory(unsigned long long bytes);

}  // namespace SystemInfo

/// Logs "Host environment: <summary>" once: the first call of logOnce logs
/// through the given logger, later calls do nothing.
///
/// Thread safety: logOnce is serialised internally; concurrent first callers log
/// exactly one line.
class HostInfoReporter {
public:
    /// The process-wide reporter used by the downloader.
    static HostInfoReporter& shared();

    void logOnce(const AppLogger& logger);

private:
    std::mutex mutex_;
    bool done_ = false;
};

}  // namespace tessarine
