// ScriptedService: one scenario of the fake transfer service. It owns the call log, the
// manager (with its job enumerator) and every job, file and error a test adds; they all share
// the one log, and they live until the scenario ends, whatever the code under test releases.
//
//   fakes::ScriptedService service;
//   fakes::ScriptedJob& job = service.AddJob("job1");
//   service.manager().jobs.items.push_back(&job);     // the queue holds job1
//   job.get_display_name.Always({S_OK, u"BITS Sample Job"});
//   ... run the code under test ...
//   EXPECT_THAT(service.log().calls(), ElementsAre("manager.EnumJobs(0)", ...));
//   EXPECT_THAT(service.log().violations(), IsEmpty());
//   EXPECT_THAT(service.log().HeldReferences(), IsEmpty());
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/call_log.h"
#include "tests/fakes/scripted_error.h"
#include "tests/fakes/scripted_file.h"
#include "tests/fakes/scripted_job.h"
#include "tests/fakes/scripted_manager.h"

namespace fakes {

class ScriptedService {
 public:
  ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  CallLog& log() { return log_; }
  ScriptedManager& manager() { return *manager_; }

  // New objects, known to no enumerator until the test puts them into one.
  ScriptedJob& AddJob(std::string name);
  ScriptedFile& AddFile(std::string name);
  ScriptedError& AddError(std::string name);

 private:
  CallLog log_;  // first, so that it outlives every object, which leaves it when destroyed
  std::unique_ptr<ScriptedManager> manager_;
  std::vector<std::unique_ptr<ScriptedObject>> objects_;
};

// The end every scenario must reach once the code under test has let go of what it held: no
// broken reference rule in the log, no reference still held, and as many task-allocator
// blocks alive as `blocks_before` (CoTaskMemLiveBlocks() before the code under test ran).
// Each miss is a GoogleTest failure.
void ExpectCleanEnd(ScriptedService& service, std::size_t blocks_before);

}  // namespace fakes
