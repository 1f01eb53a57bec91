// A client process for the tests: waits until the file argv[1] exists, so that many probes
// start together, then wakes the service through a ServiceClient whose call timeout is
// argv[2] milliseconds. Prints the result and why, and exits 0 when the service answered.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "service/channel/service_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_client_probe START_FILE TIMEOUT_MS\n");
    return 2;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(argv[1], F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= give_up) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ServiceClient client{std::chrono::milliseconds(std::stoi(argv[2]))};
  std::string why;
  const HRESULT result = client.Wake(&why);
  std::printf("0x%08X %s\n", static_cast<unsigned>(result), why.c_str());
  return FAILED(result) ? 1 : 0;
}
