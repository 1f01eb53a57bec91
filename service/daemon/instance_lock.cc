#include "service/daemon/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "service/text/system_errors.h"

namespace {

UniqueFd OpenLockFile(const PrivateDirectory& state) {
  // The file is never removed: removing it would let a newcomer lock a new file while an
  // older process still holds the old one.
  return UniqueFd(
      openat(state.fd(), kInstanceLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace

HRESULT InstanceLock::TryAcquire(const PrivateDirectory& state,
                                 std::unique_ptr<InstanceLock>* lock) {
  lock->reset();
  UniqueFd file = OpenLockFile(state);
  if (!file.valid()) return HresultFromErrno(errno);
  int result;
  do {
    result = flock(file.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return errno == EWOULDBLOCK ? S_FALSE : HresultFromErrno(errno);
  lock->reset(new InstanceLock(std::move(file)));
  return S_OK;
}

HRESULT InstanceLock::CheckOpens(const PrivateDirectory& state) {
  return OpenLockFile(state).valid() ? S_OK : HresultFromErrno(errno);
}
