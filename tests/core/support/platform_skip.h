// Skips for tests that need what a platform lacks. What Windows itself lacks
// (fork, FIFOs, mount namespaces, FUSE) is left out when compiling for it;
// what only Wine lacks is found at run time, so the same executables run in
// full on a real Windows machine.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace platform_skip {

// True under Wine: its ntdll exports wine_get_version, Windows' does not.
inline bool under_wine() {
#ifdef _WIN32
    static const bool wine = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
#else
    return false;
#endif
}

}  // namespace platform_skip

// In a test body: skips it on Windows, where `reason` names what is missing.
#ifdef _WIN32
#define SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "Windows: " << reason
#else
#define SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif

// In a test body: skips it under Wine, which does not emulate `reason`.
#define SKIP_UNDER_WINE(reason)                                          \
    if (platform_skip::under_wine()) GTEST_SKIP() << "Wine: " << reason; \
    static_cast<void>(0)
