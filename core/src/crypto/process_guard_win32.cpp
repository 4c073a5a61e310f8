#include <windows.h>

#include "process_guard.h"

namespace process_guard {

namespace {
// WER_FAULT_REPORTING_FLAG_NOHEAP, missing from some SDK headers.
constexpr DWORD REPORT_WITHOUT_HEAP = 1;
using SetReportFlags = HRESULT(WINAPI*)(DWORD);
}  // namespace

void arm() {
    // No "stopped working" dialog, which would keep the crashed process, and
    // its memory, alive until answered.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Per process, unlike WerAddExcludedApplication, which writes the
    // registry. Looked up, as some systems (Wine) lack it.
    if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        const auto set_flags =
            reinterpret_cast<SetReportFlags>(reinterpret_cast<void*>(GetProcAddress(kernel, "WerSetFlags")));
        if (set_flags) (void)set_flags(REPORT_WITHOUT_HEAP);
    }
}

}  // namespace process_guard
