#include "tests/service/servers/scratch_file_system.h"

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/service/servers/namespace_child.h"

namespace {

// The kernel's shutdown of an ext4 file system (as its header gives it), here without
// flushing the journal or the data: what was not on disk is lost, as at a power cut.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, __u32);
constexpr __u32 kShutdownWithoutFlushing = 2;

bool RunQuietly(const std::vector<std::string>& argv) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> arguments;
    for (const std::string& argument : argv)
      arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Filler(const std::string& path) { return path + "/.filler"; }

// Lets go of this namespace's copies of the mounts under `root` (other tests' file systems of
// their own, mounted when the namespace was made), deepest first, so that their unmounting
// elsewhere frees them and a test that mounts its disk again gets a fresh file system.
void ReleaseCopiedMounts(const std::string& root) {
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string table;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) table.append(chunk, static_cast<size_t>(got));
  close(fd);
  std::vector<std::string> points;
  std::size_t start = 0;
  while (start < table.size()) {
    const std::size_t end = std::min(table.find('\n', start), table.size());
    // The fifth field is the mount point (a space in it written as \040, which no test's
    // folder holds).
    std::size_t field = start;
    for (int skip = 0; skip < 4 && field < end; ++skip) field = table.find(' ', field) + 1;
    const std::string point = table.substr(field, table.find(' ', field) - field);
    if (point.rfind(root, 0) == 0) points.push_back(point);
    start = end + 1;
  }
  for (auto point = points.rbegin(); point != points.rend(); ++point) {
    umount2(point->c_str(), MNT_DETACH);
  }
}

}  // namespace

bool ScratchFileSystem::Fill(std::uint64_t spare_bytes) {
  const int fd = open(Filler(path_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Big pieces first, then blocks, so that not a block is left over.
  for (const std::size_t piece : {std::size_t{64} << 10, std::size_t{1} << 10}) {
    const std::string zeros(piece, '\0');
    while (write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size())) {
    }
  }
  bool filled = errno == ENOSPC;
  const off_t size = lseek(fd, 0, SEEK_END);
  if (filled && spare_bytes > 0) {
    filled = ftruncate(fd, size - static_cast<off_t>(std::min<std::uint64_t>(
                                      spare_bytes, static_cast<std::uint64_t>(size)))) == 0;
  }
  filled = fsync(fd) == 0 && filled;
  close(fd);
  return filled;
}

void ScratchFileSystem::Unfill() {
  unlink(Filler(path_).c_str());
  const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
}

bool ScratchFileSystem::CutPower() {
  const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  __u32 how = kShutdownWithoutFlushing;
  const bool cut = ioctl(fd, kExt4Shutdown, &how) == 0;
  close(fd);
  if (!cut || umount2(path_.c_str(), MNT_DETACH) != 0) return false;
  // The old mount lives on while the test's processes hold files of it, and its loop device
  // with it; the disk as it was left is mounted from a copy, so that no two devices share
  // one image. The stopped file system writes nothing more.
  const std::string restarted = image_ + ".restarted";
  if (!RunQuietly({"cp", "--sparse=always", image_, restarted})) return false;
  image_ = restarted;
  return Mount();
}

bool ScratchFileSystem::Mount() {
  // Journal commits only when asked for (fsync), as a test runs well inside five minutes:
  // what no one flushed is lost at the cut, whatever the timing.
  return RunQuietly({"mount", "-t", "ext4", "-o", "loop,commit=300", image_, path_});
}

std::optional<std::string> RunOnScratchFileSystem(
    const ScratchFileSystemOptions& options,
    const std::function<std::string(ScratchFileSystem&)>& body, std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root to mount a file system of its own";
    return std::nullopt;
  }
  const char* temporary = std::getenv("TMPDIR");
  const std::string root = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
  std::string folder = root + "/scratch-fs.XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    *why = "cannot make a folder for the image";
    return std::nullopt;
  }
  const std::string image = folder + "/image";
  const std::string mount_point = folder + "/mount";
  std::optional<std::string> result;
  const int image_fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool made = image_fd >= 0 && ftruncate(image_fd, static_cast<off_t>(options.bytes)) == 0;
  if (image_fd >= 0) close(image_fd);
  if (!made || mkdir(mount_point.c_str(), 0755) != 0 ||
      !RunQuietly(
          {"mkfs.ext4", "-q", "-F", "-m", "0", "-b", std::to_string(options.block_size), image})) {
    *why = "cannot make an ext4 file system (mkfs.ext4 missing?)";
  } else {
    // Made in the child, once its namespace is its own.
    std::optional<ScratchFileSystem> file_system;
    const NamespaceChildEnd end = RunInNamespaceChild(
        [&] {
          ReleaseCopiedMounts(root + "/");
          file_system.emplace(image, mount_point);
          return file_system->Mount();
        },
        [&](int channel) { WriteAll(channel, body(*file_system)); });
    switch (end.kind) {
      case NamespaceChildEnd::Kind::kUnsupported:
        *why = "cannot fork, or mount a loop device in a private mount namespace, here";
        break;
      case NamespaceChildEnd::Kind::kSignalled:
        result = "failed: ended by signal " + std::to_string(end.status) + " after: " + end.text;
        break;
      case NamespaceChildEnd::Kind::kExited:
        result = end.status == 0 ? end.text : "failed: exit status " + std::to_string(end.status);
        break;
    }
  }
  RunQuietly({"rm", "-rf", folder});
  return result;
}
