#include "client/job_rows.h"

#include <gtest/gtest.h>

#include "platform/com/task_memory_test_helper.h"
#include "tests/fakes/scripted_service.h"

namespace {

// A job of one file whose URL the service gives as `url`.
class JobRowsTest : public ::testing::Test {
 protected:
  JobRowsTest() {
    job.get_id.Always({S_OK, GUID{7, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}});
    job.get_state.Always({S_OK, BG_JOB_STATE_TRANSFERRING});
    job.get_progress.Always({S_OK, BG_JOB_PROGRESS{BG_SIZE_UNKNOWN, 10, 1, 0}});
    job.get_display_name.Always({S_OK, u"name"});
    job.files.items.push_back(&file);
    file.get_local_name.Always({S_OK, u"/tmp/f"});
    job.HandOut(handle.Receive());
    blocks_before_ = CoTaskMemLiveBlocks();
  }
  ~JobRowsTest() override {
    handle.Reset();
    fakes::ExpectCleanEnd(service, blocks_before_);
  }

  fakes::ScriptedService service;
  fakes::ScriptedJob& job = service.AddJob("job");
  fakes::ScriptedFile& file = service.AddFile("file");
  BITS::CJob handle;

 private:
  std::size_t blocks_before_ = 0;
};

TEST_F(JobRowsTest, AUrlIsNeverShownWithALogin) {
  const struct {
    const char16_t* given;
    const char* shown;
  } cases[] = {
      {u"https://user:secret@example.invalid/f.iso", "https://example.invalid/f.iso"},
      {u"http://a@b@h:8080/p?q=x@y", "http://h:8080/p?q=x@y"},
      {u"http:/user:pw@h/p", "http:/h/p"},
      {u"http://h/p@q", "http://h/p@q"},
      {u"file:///tmp/a@b", "file:///tmp/a@b"},
  };
  for (const auto& c : cases) {
    file.get_remote_name.Queue({S_OK, c.given});
    JobRow row;
    ASSERT_EQ(ReadJobRow(handle, 1, &row), S_OK);
    ASSERT_EQ(row.files.size(), 1u);
    EXPECT_EQ(row.files[0].url, c.shown);
    EXPECT_EQ(row.name, "name");
    EXPECT_FALSE(row.bytes_total);
    EXPECT_EQ(row.bytes_done, 10u);
    // The next case reads the files from their start again.
    IEnumBackgroundCopyFiles* files = nullptr;
    job.files.HandOut(&files);
    files->Reset();
    files->Release();
  }
}

}  // namespace
