#pragma once

#include <chrono>
#include <string>

namespace tessarine {

/// The local wall-clock time of `when` as "HH:mm:ss.SSS" (24-hour clock,
/// milliseconds truncated), as log lines print it.
std::string formatTimeOfDayMillis(std::chrono::system_clock::time_point when);

}  // namespace tessarine
