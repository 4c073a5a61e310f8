// Small helpers shared by the benchmarks.
#pragma once

#include <chrono>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Peak resident memory of this process in KiB (-1 where it cannot be read).
inline long peak_rss_kib() {
#ifdef _WIN32
    return -1;
#else
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
#endif
}

// User + system CPU seconds of this process, all threads (-1 where unknown).
inline double cpu_seconds() {
#ifdef _WIN32
    return -1;
#else
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
#endif
}

inline long peak_rss_mib() {
    const long kib = peak_rss_kib();
    return kib < 0 ? kib : kib / 1024;
}

}  // namespace bench
