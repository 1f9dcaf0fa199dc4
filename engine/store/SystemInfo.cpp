#include "store/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace tessarine {

namespace {

std::string cpuModelName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // x86 says "model name", some ARM kernels only "Hardware" or "Model".
        for (const char* key : {"model name", "Hardware", "Model"}) {
            if (line.rfind(key, 0) != 0) continue;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const auto start = line.find_first_not_of(" \t", colon + 1);
            if (start != std::string::npos) return line.substr(start);
        }
    }
    return "UnknownChip";
}

std::string buildSummary() {
    struct utsname names {};
    std::string release = "unknown", machine = "unknown";
    if (::uname(&names) == 0) {
        release = names.release;
        machine = names.machine;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    const unsigned long long memory =
        pages > 0 && pageSize > 0 ? static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(pageSize) : 0;
    return "Linux " + release + ", arch=" + machine + ", chip=" + cpuModelName() + ", cores=" + std::to_string(online) +
           "/" + std::to_string(configured) + ", mem=" + SystemInfo::formatMemory(memory);
}

}  // namespace

namespace SystemInfo {

const std::string& summary() {
    static const std::string value = buildSummary();
    return value;
}

std::string formatMemory(unsigned long long bytes) {
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit + 1 < static_cast<int>(std::size(units))) {
        value /= 1024.0;
        ++unit;
    }
    // KB whole, MB one decimal, larger units two; trailing zeros dropped.
    const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string number(text);
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return number + " " + units[unit];
}

}  // namespace SystemInfo

HostInfoReporter& HostInfoReporter::shared() {
    static HostInfoReporter instance;
    return instance;
}

void HostInfoReporter::logOnce(const AppLogger& logger) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace tessarine
