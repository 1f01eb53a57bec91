#include "service/daemon/service_process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "service/daemon/instance_lock.h"
#include "service/daemon/private_directory.h"
#include "service/daemon/service_log.h"
#include "service/daemon/service_loop.h"
#include "service/daemon/service_socket_name.h"
#include "service/daemon/unix_socket.h"

namespace {

// The loop that SIGTERM and SIGINT end; null outside of it.
std::atomic<ServiceLoop*> stopping_loop{nullptr};

void OnStopSignal(int) {
  if (ServiceLoop* loop = stopping_loop.load()) loop->RequestStop();
}

std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

void HandleSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // A client that goes before reading its answer must not end the service.
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int RunServiceProcess(const ServiceOptions& options, TransferHost* host) {
  std::unique_ptr<PrivateDirectory> state;
  std::string why;
  if (HRESULT result = PrivateDirectory::OpenState(&state, &why); FAILED(result)) {
    std::fprintf(stderr, "quillory-service: no usable state directory (%s): %s\n",
                 Hex(result).c_str(), why.c_str());
    return 1;
  }
  std::unique_ptr<InstanceLock> lock;
  const HRESULT locked = InstanceLock::TryAcquire(*state, &lock);
  if (FAILED(locked)) {
    std::fprintf(stderr, "quillory-service: cannot take the lock in %s (%s)\n",
                 state->path().c_str(), Hex(locked).c_str());
    return 1;
  }
  if (locked == S_FALSE) {
    // Another service serves this store; a second start (twenty clients at once) is normal.
    if (options.foreground) {
      std::fprintf(stderr, "quillory-service: another service runs for %s\n",
                   state->path().c_str());
    }
    return 0;
  }

  // Opened only with the lock held, so that one process at a time writes and rotates it.
  std::unique_ptr<ServiceLog> log;
  if (options.foreground) {
    log = ServiceLog::ToStandardError();
  } else if (HRESULT result =
                 ServiceLog::ToFile(*state, kServiceLogName, kServiceLogMaxBytes, &log);
             FAILED(result)) {
    std::fprintf(stderr, "quillory-service: cannot open its log in %s (%s)\n",
                 state->path().c_str(), Hex(result).c_str());
    return 1;
  }
  std::unique_ptr<PrivateDirectory> runtime;
  std::string runtime_note;
  if (HRESULT result = PrivateDirectory::OpenRuntime(&runtime, &why, &runtime_note);
      FAILED(result)) {
    log->Write("no usable runtime directory for the socket (" + Hex(result) + "): " + why);
    return 1;
  }
  std::string real_path;
  if (HRESULT result = state->RealPath(&real_path); FAILED(result)) {
    log->Write("cannot name the socket of the store in " + state->path() + " (" + Hex(result) +
               ")");
    return 1;
  }
  const std::string socket_name = ServiceSocketName(real_path);
  const std::string socket_path = runtime->path() + "/" + socket_name;
  std::unique_ptr<SocketListener> listener;
  // The lock makes this the store's one service: whatever else has the socket's name is not.
  if (HRESULT result = SocketListener::Listen(*runtime, socket_name,
                                              SocketListener::LiveSocket::kReplace, &listener);
      FAILED(result)) {
    log->Write("cannot listen on " + socket_path + " (" + Hex(result) + ")");
    return 1;
  }
  std::unique_ptr<ServiceLoop> loop;
  // Clients of the folder that comes to be at the real path find the socket by the same
  // name; they must not meet a service of the folder that was there.
  const auto name_is_ours = [&] { return state->IsAt(real_path); };
  if (HRESULT result = ServiceLoop::Create(listener.get(), host, log.get(), options.idle_timeout,
                                           name_is_ours, &loop);
      FAILED(result)) {
    log->Write("cannot start serving (" + Hex(result) + ")");
    return 1;
  }
  // Without the kernel's view of the network the jobs are retried at their deadlines, as
  // where no service watches for them.
  std::unique_ptr<NetworkWatch> network;
  if (HRESULT result = NetworkWatch::Open(&network); FAILED(result)) {
    log->Write("cannot watch the network's links and routes (" + Hex(result) +
               "): jobs wait out their retry delays");
  } else {
    loop->WatchNetwork(network.get());
  }
  // First, so that whatever the host logs as it takes up the work (the jobs it transfers)
  // comes after the line that says which service it is.
  log->Write("started, pid " + std::to_string(getpid()) + ", store in " + state->path() +
             ", socket " + socket_path);
  if (!runtime_note.empty()) log->Write(runtime_note);
  // Before the socket answers: a client that finds it may rely on the work waiting in the
  // store being taken up.
  if (HRESULT result = host->Begin(log.get(), &why); FAILED(result)) {
    log->Write("cannot take up the transfers (" + Hex(result) + "): " + why);
    return 1;
  }
  stopping_loop.store(loop.get());
  HandleSignals();
  const ServiceLoop::Ending ending = loop->Run();
  stopping_loop.store(nullptr);
  switch (ending) {
    case ServiceLoop::Ending::kIdle:
      log->Write("ending: idle");
      break;
    case ServiceLoop::Ending::kStopped:
      log->Write("ending: asked to stop");
      break;
    case ServiceLoop::Ending::kNameLost:
      log->Write("ending: the store's folder " + real_path +
                 " has moved or gone; its transfers stop where they are");
      break;
  }
  return 0;
}
