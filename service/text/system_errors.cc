/*
 * Maps errno values to HRESULTs, several to one where callers need no distinction. Callers must
 * pass errno before another call overwrites it.
 */
#include "service/text/system_errors.h"

#include <cerrno>

HRESULT HresultFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case ENOTDIR:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    // What open reports for a symbolic link under O_NOFOLLOW, so a refused link reads as denied
    // access.
    case ELOOP:
      return E_ACCESSDENIED;
    case EMFILE:
    case ENFILE:
      return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    case ENOMEM:
      return E_OUTOFMEMORY;
    case EROFS:
      return HRESULT_FROM_WIN32(ERROR_WRITE_PROTECT);
    case ETXTBSY:
    case EBUSY:
      return HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION);
    case EEXIST:
      return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    case ENOSPC:
    case EDQUOT:
      return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case ENAMETOOLONG:
      return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    case EIO:
      return HRESULT_FROM_WIN32(ERROR_IO_DEVICE);
    // Also taken for 0, so the result is always a failure.
    default:
      return E_FAIL;
  }
}
