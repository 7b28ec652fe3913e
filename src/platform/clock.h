#pragma once
// What time it is: read where time decides something (the names of unpack folders and release-history documents,
// the log's stamps and file), always through a clock passed in, so tests can pin it.

#include <chrono>
#include <ctime>
#include <functional>

namespace revanto {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The system's clock.
inline WallClock SystemWallClock() {
    return [] { return std::chrono::system_clock::now(); };
}

// The local calendar time of `when`.
inline std::tm LocalTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&t, &local);
    return local;
}

}  // namespace revanto
