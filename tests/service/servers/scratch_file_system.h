// A file system of a test's own, for what the service does when storage fails: an ext4 on a
// loop device over an image file, mounted in a child process's private mount namespace, that
// the test can fill and whose power it can cut.
//
//   std::string why;
//   std::optional<std::string> result = RunOnScratchFileSystem({}, [](ScratchFileSystem& fs) {
//     ... fs.path() ...; fs.CutPower(); ...
//     return std::string("ok");
//   }, &why);
//   if (!result) GTEST_SKIP() << why;
//   EXPECT_EQ(*result, "ok");
//
// The mount goes with the child's namespace, and the loop device with the mount, however the
// child ends (a test of a crash may end it by a signal); the image is removed by the parent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

class ScratchFileSystem;

struct ScratchFileSystemOptions {
  std::uint64_t bytes = 8 << 20;
  int block_size = 1024;  // smaller than a memory page, as on many small volumes
};

class ScratchFileSystem {
 public:
  ScratchFileSystem(std::string image, std::string path)
      : image_(std::move(image)), path_(std::move(path)) {}

  // The mount point.
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

  // Takes every free block but `spare_bytes`' worth into a file of its own (flushed), until
  // Unfill. False when it could not.
  bool Fill(std::uint64_t spare_bytes = 0);
  void Unfill();

  // A power cut: the file system stops at once, without writing what is not on disk yet
  // (the kernel's shutdown without flushing its journal or data), and is mounted again, as
  // the machine would find it after a restart. False when it could not.
  bool CutPower();

 private:
  friend std::optional<std::string> RunOnScratchFileSystem(
      const ScratchFileSystemOptions& options,
      const std::function<std::string(ScratchFileSystem&)>& body, std::string* why);
  bool Mount();

  std::string image_;
  std::string path_;
};

// Makes the file system and runs `body` on it in a forked child with a private mount
// namespace; returns what `body` returned, or "failed: ..." when the child did not end of its
// own (a signal, say). nullopt, with *why, when this machine cannot (no root, no loop device,
// no mkfs.ext4): the caller skips. The child is a copy of a process that may have other
// threads: `body` must not depend on state that another thread may hold.
std::optional<std::string> RunOnScratchFileSystem(
    const ScratchFileSystemOptions& options,
    const std::function<std::string(ScratchFileSystem&)>& body, std::string* why);
