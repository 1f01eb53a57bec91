// Whether the program file this process runs from is still the one at its path. A package
// upgrade puts a new file there, a removal deletes it: a service still running the old one
// should make way rather than linger.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

class ExecutableWatch {
 public:
  // Remembers the running executable (/proc/self/exe): its path and its device and inode.
  // Null when the kernel does not tell.
  static std::unique_ptr<ExecutableWatch> OfThisProcess();

  // True once the path leads to another file or to none (the kernel then shows the running
  // file as deleted).
  bool Replaced() const;

  const std::string& path() const { return path_; }

 private:
  ExecutableWatch(std::string path, dev_t device, ino_t inode)
      : path_(std::move(path)), device_(device), inode_(inode) {}

  std::string path_;
  dev_t device_;
  ino_t inode_;
};
