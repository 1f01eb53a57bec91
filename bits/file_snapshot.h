// BITS::CFileSnapshot: the properties the wrapper layer reads from one file of a job, gathered
// in a fixed order into copies the snapshot owns.
//
// Gathering: Gather() runs nine steps in order: request IBackgroundCopyFile2, its ranges,
// IBackgroundCopyFile3 to IBackgroundCopyFile6, the filled ranges, the remote name and the
// local name. REQUIRES: called once. Every step runs whatever the earlier ones gave; no failure
// is reported or stops the gathering. A step that fails leaves its field as it was at creation,
// and so does a range step whose interface the file did not give (an empty handle): nothing is
// called on an empty handle.
//
// Ranges (the range-list rule): on a failure the list stays without entries and nothing is
// freed; on a success the list gets the reported count of entries, each record of the
// service's array copied unchanged into its entry (ranges of zero where the array is null),
// and the array is freed. A count of 0 with an array gives no entries and still frees it.
// Names follow the text result rule of bits/text_result.h.
//
// Fields are public for reading and are written only by Gather(). They are declared in the
// order the steps fill them and are therefore destroyed in the reverse order, each owning
// handle releasing its reference once, empty ones skipped. The file is borrowed for the
// snapshot's life and never released by it; its handle must not be empty.
//
// Allocation failure while copying a name or growing a range list propagates std::bad_alloc;
// the service's blocks are freed all the same.
//
// Threads: made, gathered and destroyed on one thread; no lock.
#pragma once

#include <string>
#include <vector>

#include "bits/handles.h"
#include "bits/interface_handle.h"
#include "platform/bits.h"

namespace BITS {

class CFileSnapshot {
 public:
  // Calls nothing.
  explicit CFileSnapshot(const CFile& file);
  CFileSnapshot(const CFileSnapshot&) = delete;
  CFileSnapshot& operator=(const CFileSnapshot&) = delete;

  void Gather();

  // The fields, in the order the steps fill them.
  CHandle<IBackgroundCopyFile2> m_file2;
  std::vector<BG_FILE_RANGE> m_fileRanges;
  CHandle<IBackgroundCopyFile3> m_file3;
  CHandle<IBackgroundCopyFile4> m_file4;
  CHandle<IBackgroundCopyFile5> m_file5;
  CHandle<IBackgroundCopyFile6> m_file6;
  std::vector<BG_FILE_RANGE> m_filledRanges;
  std::u16string m_remoteName;
  std::u16string m_localName;

 private:
  const CFile& file_;
};

}  // namespace BITS
