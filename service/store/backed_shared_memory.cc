#include "service/store/backed_shared_memory.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

namespace {

constexpr char kName[] = "quillory-backed-shm";

// What this layer keeps beside the file of the default layer, which comes first in the
// memory SQLite gives a file (so the default methods take it as their own).
struct Backing {
  sqlite3_io_methods methods;      // the default ones, xShmMap this layer's
  const sqlite3_io_methods* base;  // the default ones
  int regions_backed;              // regions [0, regions_backed) have their blocks
};

std::size_t BackingOffset(const sqlite3_vfs* base) {
  const std::size_t align = alignof(Backing);
  return (static_cast<std::size_t>(base->szOsFile) + align - 1) / align * align;
}

// Set once, before the layer is registered.
std::size_t backing_offset = 0;

Backing* BackingOf(sqlite3_file* file) {
  return reinterpret_cast<Backing*>(reinterpret_cast<char*>(file) + backing_offset);
}

bool IsFull(int error) { return error == ENOSPC || error == EDQUOT; }

// Gives the mapped pages of a region their blocks, as a write to each would, without writing
// (MADV_POPULATE_WRITE): 0, or the errno of the refusal, EFAULT where a write would have
// raised SIGBUS. Through the mapping itself, not through a descriptor of the file: closing
// one would drop this process's locks on the file, which SQLite's readers and writers hold.
// A kernel without the advice (EINVAL) leaves the pages to SQLite's own way.
int Back(void volatile* region, int region_size) {
  const long page = sysconf(_SC_PAGESIZE);
  const auto first = reinterpret_cast<std::uintptr_t>(region) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(region) + region_size;
  if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) == 0) return 0;
  return errno == EINVAL ? 0 : errno;
}

int ShmMap(sqlite3_file* file, int region, int region_size, int extend, void volatile** memory) {
  Backing* backing = BackingOf(file);
  const int rc = backing->base->xShmMap(file, region, region_size, extend, memory);
  // SQLite's own growing of the file failed; a full file system says so in errno.
  if (rc == SQLITE_IOERR_SHMSIZE && IsFull(errno)) return SQLITE_FULL;
  // Mapped for reading or writing alike: a page mapped by a reader is written through the
  // same mapping once the connection writes.
  if (rc != SQLITE_OK || *memory == nullptr || region < backing->regions_backed) return rc;
  if (const int error = Back(*memory, region_size); error != 0) {
    // SQLite keeps what it is handed even with a failure, and would write through it later:
    // it gets nothing, and asks again.
    *memory = nullptr;
    return error == EFAULT || IsFull(error) ? SQLITE_FULL : SQLITE_IOERR_SHMMAP;
  }
  backing->regions_backed = region + 1;
  return rc;
}

int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const int rc = base->xOpen(base, name, file, flags, out_flags);
  if (rc != SQLITE_OK || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr) {
    return rc;
  }
  auto* backing = new (reinterpret_cast<char*>(file) + backing_offset)
      Backing{*file->pMethods, file->pMethods, 0};
  backing->methods.xShmMap = ShmMap;
  file->pMethods = &backing->methods;
  return rc;
}

sqlite3_vfs* Register() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    sqlite3_vfs layer = *base;
    backing_offset = BackingOffset(base);
    layer.szOsFile = static_cast<int>(backing_offset + sizeof(Backing));
    layer.zName = kName;
    layer.pAppData = base;
    layer.xOpen = Open;
    layer.pNext = nullptr;
    return layer;
  }();
  return &vfs;
}

}  // namespace

const char* BackedSharedMemoryVfs() {
  [[maybe_unused]] static const int registered = sqlite3_vfs_register(Register(), 0);
  return kName;
}
