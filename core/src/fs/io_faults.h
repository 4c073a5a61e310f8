// Internal, for tests: makes every later call of one kind fail with the OS
// error `os_code` (0 restores normal calls), so tests reach the error paths of
// calls that do not fail on demand: File::truncate, File::close_checked,
// File::sync_data (and File::write_back), File::write_all_at, the flush
// of a folder (Folder::sync, sync_folder) and the removal of an extraction
// folder's mark once it is placed (TempDir::placed_at).
#pragma once

namespace io {

enum class FaultyCall { Truncate, Close, SyncData, WriteAt, SyncFolder, Unmark };
void inject_fault(FaultyCall call, int os_code);
// The OS error a test asked this kind of call to fail with, or 0.
int injected_fault(FaultyCall call);

}  // namespace io
