/*
 * Ends a store's service by signalling whoever holds its instance lock, and treats getting that
 * lock as proof that the holder has gone. StopStoreService finds the holder, sends SIGTERM and
 * polls for the lock, which it passes to its caller so that no other service can slip in.
 * StopService wraps this for the command line and lets the lock go on return.
 */
#include "service/daemon/service_stop.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "service/store/store_directory.h"

HRESULT StopStoreService(const PrivateDirectory& state, std::chrono::milliseconds timeout,
                         std::unique_ptr<InstanceLock>* lock, pid_t* pid, std::string* why) {
  lock->reset();
  why->clear();
  *pid = 0;
  pid_t holder = 0;
  const HRESULT found = InstanceLock::FindHolder(state, &holder);
  if (FAILED(found)) {
    *why = "the lock in " + state.path() + " is held, but not by a process that can be found";
    return found;
  }
  if (found == S_FALSE) {
    // Free a moment ago; whoever takes it in between is the store's service now.
    const HRESULT taken = InstanceLock::TryAcquire(state, lock);
    if (taken == S_OK) return S_FALSE;
    if (FAILED(taken)) {
      *why = "cannot take the lock in " + state.path();
      return taken;
    }
    // The lock was taken between the two calls, so the search starts over for the new holder, with
    // the whole timeout again.
    return StopStoreService(state, timeout, lock, pid, why);
  }
  *pid = holder;
  if (kill(holder, SIGTERM) != 0) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    *why =
        "cannot signal the service (pid " + std::to_string(holder) + "): " + std::strerror(error);
    return E_ACCESSDENIED;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const HRESULT taken = InstanceLock::TryAcquire(state, lock);
    if (taken == S_OK) return S_OK;
    if (FAILED(taken)) {
      *why = "cannot take the lock in " + state.path();
      return taken;
    }
    // Checked after the attempt, so even a zero timeout gets one try and a lock freed during the
    // last sleep is still noticed.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = "the service (pid " + std::to_string(holder) + ") has not ended within " +
         std::to_string(timeout.count() / 1000) + " s of SIGTERM";
  return E_FAIL;
}

int StopService(std::FILE* err) {
  std::string store_file;
  std::string why;
  const HRESULT found = FindStoreFile(&store_file, &why);
  // No state directory, no lock: nothing can be serving it.
  if (found == S_FALSE) return 0;
  std::unique_ptr<PrivateDirectory> state;
  if (SUCCEEDED(found)) {
    PrivateDirectory::Open(store_file.substr(0, store_file.rfind('/')), &state, &why);
  }
  // Null after either failure, a failed search or a failed Open; `why` comes from the one that
  // failed.
  if (state == nullptr) {
    std::fprintf(err, "quillory-service: cannot stop the service: %s\n", why.c_str());
    return 1;
  }
  std::unique_ptr<InstanceLock> lock;
  pid_t pid = 0;
  if (FAILED(StopStoreService(*state, kStopTimeout, &lock, &pid, &why))) {
    std::fprintf(err, "quillory-service: cannot stop the service: %s\n", why.c_str());
    return 1;
  }
  return 0;
}
