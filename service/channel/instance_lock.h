// One service process per user and store: an exclusive flock on a file in the state
// directory. The kernel drops it when its holder ends, however it ends, so a crashed
// service never blocks the next one. The holder writes its pid into the file, so that it can
// be found and asked to stop.
#pragma once

#include <sys/types.h>

#include <memory>

#include "platform/com/hresult.h"
#include "service/channel/private_directory.h"
#include "service/channel/unique_fd.h"

inline constexpr char kInstanceLockName[] = "service.lock";

class InstanceLock {
 public:
  // Takes the lock without waiting. S_OK with *lock; S_FALSE, *lock null, when another
  // process holds it; a failure when the lock file cannot be opened. The lock is held until
  // *lock is destroyed or the process ends; it is not passed to programs the process runs.
  static HRESULT TryAcquire(const PrivateDirectory& state, std::unique_ptr<InstanceLock>* lock);

  // Opens the lock file as TryAcquire does, without locking it: the failure a service would
  // meet, for a client to tell before it starts one. Never disturbs a holder or a taker.
  static HRESULT CheckOpens(const PrivateDirectory& state);

  // The process that holds the lock: S_OK with *pid; S_FALSE, *pid 0, when nobody does.
  // The pid the file names counts only while that process has the file open, so that a pid
  // left by an earlier holder (and perhaps reused since) is never taken for the holder's.
  // E_FAIL when the holder cannot be told (it has not written its pid after a second, or
  // its descriptors cannot be seen).
  static HRESULT FindHolder(const PrivateDirectory& state, pid_t* pid);

 private:
  explicit InstanceLock(UniqueFd file) : file_(std::move(file)) {}

  UniqueFd file_;
};
