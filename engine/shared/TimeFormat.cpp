/*
 * Formats a time point as local time of day with milliseconds.
 */
#include "shared/TimeFormat.h"

#include <cstdio>
#include <ctime>

namespace tessarine {

std::string formatTimeOfDayMillis(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto sinceEpoch = when.time_since_epoch();
    // The cast truncates towards zero: 250 ms before the epoch gives 0 s and -250 ms, which the
    // borrow below turns into -1 s and 750 ms.
    auto secs = duration_cast<seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
    if (millis < 0) {  // times before the epoch: borrow a second so the fraction stays positive
        millis += 1000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    // Fills the caller's own struct, so concurrent calls do not share a result.
    localtime_r(&t, &local);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return buffer;
}

}  // namespace tessarine
