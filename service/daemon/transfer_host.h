// The seam between the service process's channel and the transfers it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

class ServiceLog;

// What the service process hosts: the transfers of the user's resumed jobs. ServiceLoop
// calls it on the loop's thread, one call at a time; the host does its transfers on threads
// of its own and answers quickly.
class TransferHost {
 public:
  virtual ~TransferHost() = default;

  // Called once, with the instance lock held and the log open, before the first message:
  // the host opens what it transfers from and takes up the work waiting there. A failure
  // ends the process (logged with *why).
  virtual HRESULT Begin(ServiceLog* log, std::string* why) = 0;

  // True while the host has something to do: a job to transfer, a retry waiting. The
  // process exits once this has been false for the whole idle time.
  virtual bool HasWork() = 0;

  // A client asks the host to look at the store now: it has resumed a job, or changed one
  // that may be transferring.
  virtual void OnWake() = 0;

  // The URL of file `file_index` of job `job` with its user part, from a client that holds
  // it. The host keeps it in memory only (never in the store, a log or any text it gives
  // out), and only when it is that file's URL with a login; the caller overwrites its copy
  // once the call returns.
  virtual void OnCredentials(const GUID& job, std::uint32_t file_index, std::string_view url) = 0;

  // The whole value, with its login, of proxy variable `variable` of the client that resumes
  // job `job`; kept as the URL's login is.
  virtual void OnProxyLogin(const GUID& job, std::string_view variable, std::string_view value) = 0;

  // The kernel's links or routes changed, or were first looked at: `connected` says whether
  // a route leaves the machine now. Never called where the kernel's view cannot be had.
  virtual void OnNetworkChanged(bool connected) = 0;
};
