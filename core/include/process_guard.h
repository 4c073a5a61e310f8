// Keeps the process's memory (keys, passwords, plaintext being packed) from
// being written to disk by a crash, or read by the user's other processes.
#pragma once

namespace process_guard {

// From now on a crash writes no core dump, and on Linux the process is not
// dumpable, which also refuses ptrace and /proc/<pid>/mem to other processes
// of the same user. On Windows the crash dialog is off and error reports
// leave the heap out. Call it first thing in main; it cannot fail the caller:
// a refusal leaves things as they were.
void arm();

}  // namespace process_guard
