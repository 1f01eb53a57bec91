#include "service/daemon/service_process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "service/channel/instance_lock.h"
#include "service/channel/private_directory.h"
#include "service/channel/service_connection.h"
#include "service/channel/service_log.h"
#include "service/channel/service_socket_name.h"
#include "service/channel/unix_socket.h"
#include "service/daemon/executable_watch.h"
#include "service/daemon/service_loop.h"
#include "service/daemon/service_stop.h"
#include "service/daemon/supervisor.h"

namespace {

// How long a listener on the socket's name that this process did not make has to answer a
// wake-up: a supervisor's starts its service first, which takes a fraction of this.
constexpr std::chrono::milliseconds kForeignListenerTimeout(1000);

// How long a supervised service waits for one that a client started to save its transfers
// and end.
constexpr std::chrono::milliseconds kTakeOverTimeout(10'000);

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
  UniqueFd handed;
  if (!TakeHandedSocket(&handed, &why)) {
    std::fprintf(stderr, "quillory-service: %s\n", why.c_str());
    return 2;
  }
  // Failures are logged once the lock is held, which the log needs.
  std::unique_ptr<PrivateDirectory> runtime;
  std::string runtime_why;
  std::string runtime_note;
  const HRESULT runtime_opened =
      PrivateDirectory::OpenRuntime(&runtime, &runtime_why, &runtime_note);
  std::string real_path;
  const HRESULT named = state->RealPath(&real_path);
  const std::string socket_name = ServiceSocketName(real_path);
  const std::string socket_path =
      (SUCCEEDED(runtime_opened) ? runtime->path() : std::string("?")) + "/" + socket_name;
  // Before anything else is disturbed: a socket of another name serves another store.
  if (handed.valid() && SUCCEEDED(runtime_opened) && SUCCEEDED(named) &&
      !IsBoundTo(handed.get(), *runtime, socket_name)) {
    std::fprintf(stderr,
                 "quillory-service: the socket handed over is not the socket of the store in "
                 "%s, %s\n",
                 state->path().c_str(), socket_path.c_str());
    return 2;
  }
  const bool socket_handed = handed.valid();
  const bool supervised = socket_handed || Supervised();

  std::unique_ptr<InstanceLock> lock;
  const HRESULT locked = InstanceLock::TryAcquire(*state, &lock);
  if (FAILED(locked)) {
    std::fprintf(stderr, "quillory-service: cannot take the lock in %s (%s)\n",
                 state->path().c_str(), Hex(locked).c_str());
    return 1;
  }
  pid_t replaced = 0;
  if (locked == S_FALSE && supervised) {
    // A service that a client started serves the store: it ends, its transfers saved, and
    // the supervisor's takes them up.
    if (HRESULT result = StopStoreService(*state, kTakeOverTimeout, &lock, &replaced, &why);
        FAILED(result)) {
      std::fprintf(stderr, "quillory-service: cannot take over the store in %s: %s\n",
                   state->path().c_str(), why.c_str());
      return 1;
    }
  } else if (locked == S_FALSE) {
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
  if (FAILED(runtime_opened)) {
    log->Write(
        "no usable runtime directory for the socket (" + Hex(runtime_opened) + "): " + runtime_why,
        LogPriority::kError);
    return 1;
  }
  if (FAILED(named)) {
    log->Write("cannot name the socket of the store in " + state->path() + " (" + Hex(named) + ")",
               LogPriority::kError);
    return 1;
  }
  std::unique_ptr<SocketListener> listener;
  if (handed.valid()) {
    listener = SocketListener::Adopt(std::move(handed));
  } else if (HRESULT result = SocketListener::Listen(*runtime, socket_name,
                                                     SocketListener::LiveSocket::kKeep, &listener);
             result == HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)) {
    // Someone listens on the name. A supervisor's socket (socket activation) starts the
    // store's service for whoever connects, and that service needs the lock: this process
    // lets go of it first, then asks. What answers serves the store; what does not is no
    // service of it (one of a store whose folder has moved, say) and gives up the name.
    lock.reset();
    const auto answered = [&](std::chrono::milliseconds timeout) {
      std::unique_ptr<ServiceConnection> connection;
      if (FAILED(ServiceConnection::Connect(*runtime, socket_name, &connection)) ||
          FAILED(connection->Wake(timeout))) {
        return false;
      }
      log->Write("ending: the process " + std::to_string(connection->listener_pid()) +
                 " that listens on " + socket_path + " serves the store");
      return true;
    };
    if (answered(kForeignListenerTimeout)) return 0;
    // Whoever took the lock meanwhile is the store's service now, though one that a slow
    // machine is still starting may not have answered yet: it is given the time of a
    // take-over, so that the user's log says where the store went.
    if (InstanceLock::TryAcquire(*state, &lock) != S_OK) {
      if (!answered(kTakeOverTimeout)) {
        log->Write("ending: another process holds the lock of the store in " + state->path() +
                   " and does not answer on " + socket_path);
      }
      return 0;
    }
    result = SocketListener::Listen(*runtime, socket_name, SocketListener::LiveSocket::kReplace,
                                    &listener);
    if (FAILED(result)) {
      log->Write("cannot listen on " + socket_path + " (" + Hex(result) + ")", LogPriority::kError);
      return 1;
    }
  } else if (FAILED(result)) {
    log->Write("cannot listen on " + socket_path + " (" + Hex(result) + ")", LogPriority::kError);
    return 1;
  }
  std::unique_ptr<ServiceLoop> loop;
  // Clients of the folder that comes to be at the real path find the socket by the same
  // name; they must not meet a service of the folder that was there.
  const auto name_is_ours = [&] { return state->IsAt(real_path); };
  if (HRESULT result = ServiceLoop::Create(listener.get(), host, log.get(), options.idle_timeout,
                                           name_is_ours, &loop);
      FAILED(result)) {
    log->Write("cannot start serving (" + Hex(result) + ")", LogPriority::kError);
    return 1;
  }
  // Without the kernel's view of the network the jobs are retried at their deadlines, as
  // where no service watches for them.
  std::unique_ptr<NetworkWatch> network;
  if (HRESULT result = NetworkWatch::Open(&network); FAILED(result)) {
    log->Write("cannot watch the network's links and routes (" + Hex(result) +
                   "): jobs wait out their retry delays",
               LogPriority::kWarning);
  } else {
    loop->WatchNetwork(network.get());
  }
  // A package upgrade or removal leaves this process running the old program: it finishes
  // its transfers and makes way for the new one (or none).
  const std::unique_ptr<ExecutableWatch> executable = ExecutableWatch::OfThisProcess();
  if (executable != nullptr) {
    loop->EndSoonWhen([&] { return executable->Replaced(); },
                      "its executable " + executable->path() +
                          " has been replaced or removed: ending once its transfers are done");
  }
  // First, so that whatever the host logs as it takes up the work (the jobs it transfers)
  // comes after the line that says which service it is.
  log->Write("started, pid " + std::to_string(getpid()) + ", store in " + state->path() +
             ", socket " + socket_path + (socket_handed ? " (handed over)" : ""));
  if (replaced != 0) {
    log->Write("took over from the service " + std::to_string(replaced) +
               " that a client had started");
  }
  if (!runtime_note.empty()) log->Write(runtime_note, LogPriority::kWarning);
  // Before the socket answers: a client that finds it may rely on the work waiting in the
  // store being taken up.
  if (HRESULT result = host->Begin(log.get(), &why); FAILED(result)) {
    log->Write("cannot take up the transfers (" + Hex(result) + "): " + why, LogPriority::kError);
    return 1;
  }
  stopping_loop.store(loop.get());
  HandleSignals();
  TellSupervisor("READY=1");
  const ServiceLoop::Ending ending = loop->Run();
  TellSupervisor("STOPPING=1");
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
                     " has moved or gone; its transfers stop where they are",
                 LogPriority::kWarning);
      break;
  }
  return 0;
}
