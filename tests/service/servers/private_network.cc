#include "tests/service/servers/private_network.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

PrivateNetwork::PrivateNetwork() {
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) {
    why_ = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    return;
  }
  // Only the calling thread moves, which is what lets it move back: a process with other
  // threads could not enter a new user namespace, so the privilege must be there already.
  if (unshare(CLONE_NEWNET) != 0) {
    why_ = std::string("no network namespace of the test's own can be made here (") +
           std::strerror(errno) + "; it needs root or CAP_SYS_ADMIN)";
    close(original_);
    original_ = -1;
    return;
  }
  available_ = Ip("link set lo up");
  if (!available_) why_ = "ip(8) cannot bring up the loopback link of a new network namespace";
}

PrivateNetwork::~PrivateNetwork() {
  if (original_ < 0) return;
  // Back where the thread was: the namespace ends with its last process and descriptor.
  if (setns(original_, CLONE_NEWNET) != 0) abort();
  close(original_);
}

bool PrivateNetwork::Ip(const std::string& arguments) const {
  const std::string command = "ip " + arguments + " >/dev/null 2>&1";
  return system(command.c_str()) == 0;
}
