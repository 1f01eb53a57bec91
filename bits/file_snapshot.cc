/*
 * Collects one file's properties by asking its base interface for each newer one and reading
 * ranges from those it gets. ReceiveRanges moves each array the service allocates into an owned
 * vector.
 */
#include "bits/file_snapshot.h"

#include <algorithm>
#include <type_traits>

#include "bits/text_result.h"
#include "platform/com/hresult.h"

namespace BITS {
namespace {

// The range-list rule for one call, made as call(DWORD* count, BG_FILE_RANGE** ranges), into a
// list that has no entries yet.
template <typename Call>
requires std::is_invocable_r_v<HRESULT, Call, DWORD*, BG_FILE_RANGE**>
void ReceiveRanges(std::vector<BG_FILE_RANGE>& out, Call&& call) {
  DWORD count = 0;
  BG_FILE_RANGE* ranges = nullptr;
  if (FAILED(call(&count, &ranges))) return;
  // Owns the array before assign, which can throw, so it is freed on that path too.
  TaskMemoryPointer<BG_FILE_RANGE> block(ranges);
  // Zeroed entries come first: a count of 3 with a null array leaves three {0, 0} ranges.
  out.assign(count, BG_FILE_RANGE{0, 0});
  if (block != nullptr) std::copy_n(block.get(), count, out.begin());
}

}  // namespace

CFileSnapshot::CFileSnapshot(const CFile& file) : file_(file) {}

void CFileSnapshot::Gather() {
  file_->QueryInterface(IID_IBackgroundCopyFile2, m_file2.ReceiveUntyped());
  // The handle is filled only when the QueryInterface statement ends, so this test must be a
  // separate statement.
  if (m_file2) {
    ReceiveRanges(m_fileRanges, [&](DWORD* count, BG_FILE_RANGE** ranges) {
      return m_file2->GetFileRanges(count, ranges);
    });
  }
  file_->QueryInterface(IID_IBackgroundCopyFile3, m_file3.ReceiveUntyped());
  file_->QueryInterface(IID_IBackgroundCopyFile4, m_file4.ReceiveUntyped());
  file_->QueryInterface(IID_IBackgroundCopyFile5, m_file5.ReceiveUntyped());
  file_->QueryInterface(IID_IBackgroundCopyFile6, m_file6.ReceiveUntyped());
  if (m_file6) {
    ReceiveRanges(m_filledRanges, [&](DWORD* count, BG_FILE_RANGE** ranges) {
      return m_file6->GetFilledFileRanges(count, ranges);
    });
  }
  // Both names come from the base interface, so they are requested even if every handle above is
  // empty.
  ReceiveText(m_remoteName, [&](LPWSTR* name) { return file_->GetRemoteName(name); });
  ReceiveText(m_localName, [&](LPWSTR* name) { return file_->GetLocalName(name); });
}

}  // namespace BITS
