#include <sys/resource.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "process_guard.h"

namespace process_guard {

void arm() {
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
#if defined(__linux__)
    // A dumpable process may still be dumped by a core_pattern pipe handler
    // (systemd-coredump, apport), which ignores RLIMIT_CORE.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace process_guard
