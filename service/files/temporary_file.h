// The files a download lives in before Complete: a hidden temporary file in the destination's
// own directory, so that delivering it is a rename on one file system.
//
// Every function works on UTF-8 paths, follows no symbolic link at the last component, and
// reports failures as HRESULTs (system_errors.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/bits.h"

// The length of the name of a temporary file for a local name whose last part is
// `base_name`: ".NAME.XXXXXXXX.partial", NAME cut to its first 200 bytes.
std::size_t TemporaryFileNameBytes(const std::string& base_name);

// S_OK when the directory of `local_name` exists and this process may create files in it;
// E_INVALIDARG when it is missing or not a directory, E_ACCESSDENIED when it is not writable.
HRESULT CheckLocalDirectory(const std::string& local_name);

// A temporary file has one writer at a time: the descriptors that the two functions below
// hand out hold a write lock on the file (an open file description lock, which goes with the
// last descriptor of that opening, however the process ends), so that a transfer that takes
// a file over never cuts it while the one before, which lost the job and has not seen so yet,
// still writes into it. A file system without locks gives descriptors without one.

// Creates a new, empty, hidden temporary file beside `local_name`, with a unique name,
// exclusively (O_EXCL) and mode 0600. On success *path is its name and *fd is open for writing.
HRESULT CreateTemporaryFile(const std::string& local_name, std::string* path, int* fd);
// The same, `record` given each name before a file of that name is made, so that the name
// can be on disk in the store first: a crash in between leaves a name without a file, never
// a file that no record names. A failure of `record` is returned, and no file is made; a name
// taken meanwhile is recorded anew with the next.
HRESULT CreateTemporaryFile(const std::string& local_name,
                            const std::function<HRESULT(const std::string& path)>& record,
                            std::string* path, int* fd);

// The functions below take a temporary file's path as the store holds it, and act on it only
// when it has the form that CreateTemporaryFile gives for `local_name` (in its folder, named
// as above); any other path gives E_ACCESSDENIED and is not touched.

// Opens an existing temporary file of ours for writing and cuts it to the bytes known to be
// good: `keep_bytes`, or what the file holds when it ends before (a count saved before the
// power went may be ahead of the data that reached the disk). The file never grows: *kept gets
// the bytes it holds. HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), the file untouched, while
// another descriptor from these functions has it open. Refuses what is not a regular file of
// this user.
HRESULT OpenTemporaryFile(const std::string& path, const std::string& local_name, UINT64 keep_bytes,
                          int* fd, UINT64* kept);

// Flushes the temporary file to disk, gives it the mode a newly created file gets (0666 less
// the umask, less any bit missing from `allowed`) and a mark naming `delivery` (the job and
// file it belongs to), renames it over `local_name`, atomically replacing what was there, and
// flushes the folder, so that the delivered file is on disk, under its name and with its
// mode, when this returns. A failure leaves the temporary file as it was, mode 0600 (or, when
// only the folder could not be flushed, delivered but not known to be on disk), and *why
// (UTF-8) names the file and says what stood in the way.
HRESULT DeliverTemporaryFile(const std::string& temporary, const std::string& local_name,
                             mode_t allowed, const std::string& delivery, std::string* why);

// Whether `local_name` is the file that DeliverTemporaryFile delivered from `temporary` for
// `delivery`, with nothing left to do: the temporary file is gone and the local name holds a
// file of this user of `size` bytes that bears the mark of `delivery` (or, where the file
// system keeps no marks, that was renamed there at or after `transferred_at`, wall-clock
// nanoseconds); its folder is flushed to disk first. For a delivery whose rename was made but
// whose record was lost.
bool IsDeliveredFile(const std::string& temporary, const std::string& local_name,
                     const std::string& delivery, UINT64 size, std::int64_t transferred_at);

// Takes the mark of `delivery` off the delivered `local_name` once the store records the
// delivery; a file that bears another mark or none is left alone.
void ForgetDelivery(const std::string& local_name, const std::string& delivery);

// Removes a temporary file; S_OK when it is gone or was never there.
HRESULT RemoveTemporaryFile(const std::string& path, const std::string& local_name);
