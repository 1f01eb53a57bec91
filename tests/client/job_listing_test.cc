#include "client/job_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "client/text_table.h"
#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/captured_output.h"
#include "tests/fakes/scripted_service.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A queue longer than the rows a table is fitted to: many jobs of one short file, then one of
// three files with a long URL, which none of the first needed room for.
class LongQueueTest : public ::testing::Test {
 protected:
  LongQueueTest() {
    Script(common, common_file, u"nightly", 1, u"http://h/f");
    Script(late, late_file, u"late", 3, u"http://h/" + std::u16string(150, u'u') + u"/end.iso");
    for (int i = 0; i < kCommonJobs; ++i) service.manager().jobs.items.push_back(&common);
    service.manager().jobs.items.push_back(&late);
    service.manager().HandOut(manager.Receive());
    blocks_before_ = CoTaskMemLiveBlocks();
  }
  ~LongQueueTest() override {
    manager.Reset();
    fakes::ExpectCleanEnd(service, blocks_before_);
  }

  void Script(fakes::ScriptedJob& job, fakes::ScriptedFile& file, const char16_t* name, ULONG files,
              const std::u16string& url) {
    job.get_id.Always({S_OK, GUID{0xAB12CD34, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}});
    job.get_state.Always({S_OK, BG_JOB_STATE_SUSPENDED});
    job.get_progress.Always({S_OK, BG_JOB_PROGRESS{100, 25, files, 0}});
    job.get_display_name.Always({S_OK, name});
    job.files.items.push_back(&file);
    file.get_remote_name.Always({S_OK, url});
    file.get_local_name.Always({S_OK, u"/tmp/f"});
  }

  // What the listing writes, as lines.
  std::vector<std::string> Listed(const ListingOptions& options) {
    fakes::CapturedOutput captured;
    bool written = false;
    EXPECT_EQ(WriteJobListing(manager, options, stdout, &written), S_OK);
    captured.Finish();
    EXPECT_TRUE(written);
    std::vector<std::string> lines;
    std::istringstream in(captured.standard_output());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static constexpr int kCommonJobs = 1500;
  fakes::ScriptedService service;
  fakes::ScriptedJob& common = service.AddJob("common");
  fakes::ScriptedFile& common_file = service.AddFile("common_file");
  fakes::ScriptedJob& late = service.AddJob("late");
  fakes::ScriptedFile& late_file = service.AddFile("late_file");
  BITS::CManager manager;

 private:
  std::size_t blocks_before_ = 0;
};

TEST_F(LongQueueTest, EveryJobIsListedOnceUnderOneHeaderAndFitsTheWidth) {
  ListingOptions options;
  options.columns = 80;
  const std::vector<std::string> lines = Listed(options);

  ASSERT_EQ(lines.size(), kCommonJobs + 2u);
  EXPECT_THAT(lines[0], StartsWith("ID        STATE            FILES  DONE  NAME"));
  for (std::size_t at = 1; at < lines.size(); ++at) {
    EXPECT_THAT(lines[at], Not(HasSubstr("STATE"))) << at;
    EXPECT_LE(DisplayWidth(lines[at]), 80u) << lines[at];
  }
  EXPECT_THAT(lines[1], StartsWith("AB12CD34  Suspended        0/1    25%   nightly"));
  // The last job, met after the layout was fixed: in its columns, its URL shortened to both
  // its ends.
  EXPECT_THAT(lines.back(), StartsWith("AB12CD34  Suspended        0/3    25%   late"));
  EXPECT_EQ(lines.back().find("http"), lines[0].find("URL"));
  EXPECT_THAT(lines.back(), HasSubstr(".iso  /tmp/f"));
}

}  // namespace
