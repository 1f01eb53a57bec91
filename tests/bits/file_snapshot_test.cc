/*
 * Checks how CFileSnapshot collects what a file can tell: it asks for each newer file interface in
 * turn, reads ranges through two of them, then the two names. The fixture's scripted file answers
 * each interface with a separate fake, and the shared call log then shows the order of queries,
 * calls and releases. Tests change the scripted replies before Gather() and compare both the log
 * and the snapshot's fields. The parameterized part runs one table of range replies through both
 * range calls, and the fixture's end check covers the memory that was handed out.
 */
#include "bits/file_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/scripted_service.h"

namespace BITS {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Ranges compared value for value.
std::vector<std::pair<UINT64, UINT64>> Values(const std::vector<BG_FILE_RANGE>& ranges) {
  // Pairs bring an equality of their own, which the plain struct BG_FILE_RANGE lacks. Order is
  // kept, so a reordered list fails the comparison.
  std::vector<std::pair<UINT64, UINT64>> values;
  for (const BG_FILE_RANGE& range : ranges) values.emplace_back(range.InitialOffset, range.Length);
  return values;
}

// The calls of a whole gathering when the file gives every interface, in their order.
const std::vector<std::string> kWholeGathering = {
    "file1.QueryInterface(IBackgroundCopyFile2)",
    "file1.v2.GetFileRanges",
    "file1.QueryInterface(IBackgroundCopyFile3)",
    "file1.QueryInterface(IBackgroundCopyFile4)",
    "file1.QueryInterface(IBackgroundCopyFile5)",
    "file1.QueryInterface(IBackgroundCopyFile6)",
    "file1.v6.GetFilledFileRanges",
    "file1.GetRemoteName",
    "file1.GetLocalName",
};

// One file whose extension interfaces are answered by objects of their own, so that the log
// shows which interface every call and every release went through.
class FileSnapshotTest : public ::testing::Test {
 protected:
  // Sets up the case where everything succeeds; a test overrides the replies it wants to differ.
  FileSnapshotTest() {
    file.AnswerWith(IID_IBackgroundCopyFile2, file2);
    file.AnswerWith(IID_IBackgroundCopyFile3, file3);
    file.AnswerWith(IID_IBackgroundCopyFile4, file4);
    file.AnswerWith(IID_IBackgroundCopyFile5, file5);
    file.AnswerWith(IID_IBackgroundCopyFile6, file6);
    file.HandOut(file_handle.Receive());

    // A reply is the result, the reported count and the array handed out. The two calls report
    // different lengths, 4096 and 1024, so a snapshot that mixed up its two range fields would be
    // noticed.
    file2.get_file_ranges.Always({S_OK, 1, std::vector<BG_FILE_RANGE>{{0, 4096}}});
    file6.get_filled_file_ranges.Always({S_OK, 1, std::vector<BG_FILE_RANGE>{{0, 1024}}});
    file.get_remote_name.Always({S_OK, u"http://127.0.0.1/a.bin"});
    file.get_local_name.Always({S_OK, u"/home/user/a.bin"});

    // Comes after the set-up so that a test's log starts empty, and the block count is the level
    // that task memory must return to.
    service.log().ClearCalls();
    blocks_before = CoTaskMemLiveBlocks();
  }

  void TearDown() override {
    // The fixture's own reference has to go before the end check, or it would still be outstanding
    // there.
    file_handle.Reset();
    fakes::ExpectCleanEnd(service, blocks_before);
  }

  // Declared before the files, whose initializers call it, and before file_handle, which is
  // therefore destroyed while the service still exists.
  fakes::ScriptedService service;
  fakes::ScriptedFile& file = service.AddFile("file1");
  fakes::ScriptedFile& file2 = service.AddFile("file1.v2");
  fakes::ScriptedFile& file3 = service.AddFile("file1.v3");
  fakes::ScriptedFile& file4 = service.AddFile("file1.v4");
  fakes::ScriptedFile& file5 = service.AddFile("file1.v5");
  fakes::ScriptedFile& file6 = service.AddFile("file1.v6");
  CFile file_handle;
  std::size_t blocks_before = 0;
};

TEST_F(FileSnapshotTest, StepsRunOnceInOrderAndFieldsAreReleasedInReverse) {
  {
    CFileSnapshot snapshot(file_handle);
    // Construction alone makes no call; the work is left to Gather().
    EXPECT_THAT(service.log().calls(), IsEmpty());
    snapshot.Gather();
    EXPECT_THAT(service.log().calls(), ElementsAreArray(kWholeGathering));
    EXPECT_EQ(snapshot.m_file2.get(), static_cast<IBackgroundCopyFile2*>(&file2));
    EXPECT_EQ(snapshot.m_file3.get(), static_cast<IBackgroundCopyFile3*>(&file3));
    EXPECT_EQ(snapshot.m_file4.get(), static_cast<IBackgroundCopyFile4*>(&file4));
    EXPECT_EQ(snapshot.m_file5.get(), static_cast<IBackgroundCopyFile5*>(&file5));
    EXPECT_EQ(snapshot.m_file6.get(), static_cast<IBackgroundCopyFile6*>(&file6));
    EXPECT_THAT(Values(snapshot.m_fileRanges), ElementsAre(std::pair<UINT64, UINT64>(0, 4096)));
    EXPECT_THAT(Values(snapshot.m_filledRanges), ElementsAre(std::pair<UINT64, UINT64>(0, 1024)));
    EXPECT_EQ(snapshot.m_remoteName, u"http://127.0.0.1/a.bin");
    EXPECT_EQ(snapshot.m_localName, u"/home/user/a.bin");
    // Leaves just the destructor's calls in the log for the check after the scope.
    service.log().ClearCalls();
  }
  // There is no release of file1 itself: the snapshot works on the caller's handle and gives back
  // only the interfaces it queried for.
  EXPECT_THAT(service.log().calls(),
              ElementsAre("file1.v6.Release", "file1.v5.Release", "file1.v4.Release",
                          "file1.v3.Release", "file1.v2.Release"));
}

TEST_F(FileSnapshotTest, EveryFailureLeavesItsFieldAsCreatedAndTheGatheringGoesOn) {
  // The failing calls still report a count of 2. It must be ignored, or the lists would hold two
  // ranges that were never delivered.
  file2.get_file_ranges.Always({E_FAIL, 2});
  file6.get_filled_file_ranges.Always({E_FAIL, 2});
  file.get_remote_name.Always({E_FAIL});
  file.get_local_name.Always({E_FAIL});
  CFileSnapshot snapshot(file_handle);
  snapshot.Gather();
  // The same list as for a full success: a failed step neither stops the later ones nor is tried
  // again.
  EXPECT_THAT(service.log().calls(), ElementsAreArray(kWholeGathering));
  EXPECT_THAT(snapshot.m_fileRanges, IsEmpty());
  EXPECT_THAT(snapshot.m_filledRanges, IsEmpty());
  EXPECT_EQ(snapshot.m_remoteName, u"");
  EXPECT_EQ(snapshot.m_localName, u"");
}

TEST_F(FileSnapshotTest, NothingIsCalledOnAnInterfaceTheFileDoesNotGive) {
  for (REFIID iid : {IID_IBackgroundCopyFile2, IID_IBackgroundCopyFile3, IID_IBackgroundCopyFile4,
                     IID_IBackgroundCopyFile5, IID_IBackgroundCopyFile6}) {
    // Takes the place of the fake object the fixture had set as the answer for this interface.
    file.InterfaceAnswer(iid).Always(E_NOINTERFACE);
  }
  {
    CFileSnapshot snapshot(file_handle);
    snapshot.Gather();
    // GetFileRanges and GetFilledFileRanges are missing here because their interfaces were
    // refused, while the names come from the base interface and are still read.
    EXPECT_THAT(service.log().calls(), ElementsAre("file1.QueryInterface(IBackgroundCopyFile2)",
                                                   "file1.QueryInterface(IBackgroundCopyFile3)",
                                                   "file1.QueryInterface(IBackgroundCopyFile4)",
                                                   "file1.QueryInterface(IBackgroundCopyFile5)",
                                                   "file1.QueryInterface(IBackgroundCopyFile6)",
                                                   "file1.GetRemoteName", "file1.GetLocalName"));
    EXPECT_THAT(snapshot.m_fileRanges, IsEmpty());
    EXPECT_THAT(snapshot.m_filledRanges, IsEmpty());
    EXPECT_EQ(snapshot.m_remoteName, u"http://127.0.0.1/a.bin");
    service.log().ClearCalls();
  }
  // No interface was received, so the destructor has nothing to release.
  EXPECT_THAT(service.log().calls(), IsEmpty());
}

// One scripted reply to a range call and the ranges the snapshot must hold afterwards. The count
// is given apart from the array, so that the two can disagree.
struct RangeCase {
  const char* name;
  HRESULT result;
  DWORD count;
  bool has_array;
  std::vector<BG_FILE_RANGE> array;  // handed out when has_array
  std::vector<std::pair<UINT64, UINT64>> kept;
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const RangeCase& range, std::ostream* out) { *out << range.name; }

// Which of the two range calls a case scripts.
enum class RangeCall { kFileRanges, kFilledRanges };

// Takes its parameters as a pair, so that each reply is tried on both range calls with one test
// body.
class FileSnapshotRangeTest
    : public FileSnapshotTest,
      public ::testing::WithParamInterface<std::tuple<RangeCase, RangeCall>> {};

TEST_P(FileSnapshotRangeTest, KeepsTheReportedRangesExactly) {
  const auto& [range, call] = GetParam();
  bool filled = call == RangeCall::kFilledRanges;
  fakes::RangesReply reply{range.result, range.count};
  // Without this the reply carries no array at all, which differs from handing out an empty one.
  // The range call that is not under test keeps the fixture's reply.
  if (range.has_array) reply.ranges = range.array;
  (filled ? file6.get_filled_file_ranges : file2.get_file_ranges).Always(reply);
  CFileSnapshot snapshot(file_handle);
  snapshot.Gather();
  EXPECT_EQ(Values(filled ? snapshot.m_filledRanges : snapshot.m_fileRanges), range.kept);
  // Whatever array the service handed out is freed by now (checked at the end of the test).
}

// The largest UINT64. In the case that uses it, offset plus length wraps around to 2^64 - 3, so a
// snapshot that added, clamped or checked the two would not keep them as reported.
constexpr UINT64 kAllOnes = ~UINT64{0};

// TwoRanges puts the higher offset first to show that nothing is sorted. CountWithoutArray reports
// 3 with no array and expects three zeroed ranges: the length follows the count even when there is
// nothing to copy.
const RangeCase kRangeCases[] = {
    {"TwoRanges", S_OK, 2, true, {{4096, 512}, {0, 100}}, {{4096, 512}, {0, 100}}},
    {"SuccessOtherThanOk", S_FALSE, 1, true, {{8, 16}}, {{8, 16}}},
    {"AllOnesLengthKept", S_OK, 1, true, {{kAllOnes - 1, kAllOnes}}, {{kAllOnes - 1, kAllOnes}}},
    // The array is freed although the count takes nothing from it.
    {"CountZeroWithArray", S_OK, 0, true, {{1, 2}}, {}},
    {"CountWithoutArray", S_OK, 3, false, {}, {{0, 0}, {0, 0}, {0, 0}}},
    {"Failure", E_FAIL, 2, false, {}, {}},
};

// The suffix keeps the names unique, as GoogleTest requires: TwoRanges becomes TwoRangesFile and
// TwoRangesFilled.
std::string RangeCaseName(
    const ::testing::TestParamInfo<std::tuple<RangeCase, RangeCall>>& param_info) {
  const RangeCase& range = std::get<0>(param_info.param);
  bool filled = std::get<1>(param_info.param) == RangeCall::kFilledRanges;
  return std::string(range.name) + (filled ? "Filled" : "File");
}

// Six replies times two calls make twelve tests.
INSTANTIATE_TEST_SUITE_P(Replies, FileSnapshotRangeTest,
                         ::testing::Combine(::testing::ValuesIn(kRangeCases),
                                            ::testing::Values(RangeCall::kFileRanges,
                                                              RangeCall::kFilledRanges)),
                         RangeCaseName);

}  // namespace
}  // namespace BITS
