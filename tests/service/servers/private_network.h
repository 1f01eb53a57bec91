// A network of the test's own: the calling thread, and every process and thread it starts
// from then on, move into a new network namespace, where the test makes links and routes
// with ip(8) without touching the machine's; the thread moves back at destruction. Traffic
// stays inside: the namespace has no link to the machine's.
#pragma once

#include <string>

class PrivateNetwork {
 public:
  // Enters a new network namespace with its loopback link up. Needs the privilege to make
  // one (root, or CAP_SYS_ADMIN): check available() and skip the test when it is false,
  // with why().
  PrivateNetwork();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  bool available() const { return available_; }
  const std::string& why() const { return why_; }

  // Runs `ip` with `arguments` (one string, split by the shell) in the namespace; true when
  // it exits 0.
  bool Ip(const std::string& arguments) const;

 private:
  int original_ = -1;  // the thread's namespace before, to go back to
  bool available_ = false;
  std::string why_;
};
