// What the jobs side asks of whatever transfers the jobs that this process claimed (the
// service thread, scheduler.h): the jobs side knows no transfer, so that the transfers can
// move into a process of their own behind this seam.
//
// Threads: every method may be called from any thread.
#pragma once

#include <cstdint>

#include "service/store/job_record.h"

// The live progress of the one file of a job in flight, beside what the store holds for it:
// readers in this process see the bytes that have not reached the store yet.
struct FileProgressOverlay {
  std::int64_t index = -1;
  UINT64 stored_total = BG_SIZE_UNKNOWN;
  UINT64 stored_filled = 0;
  UINT64 live_total = BG_SIZE_UNKNOWN;
  UINT64 live_filled = 0;
};

class Transfers {
 public:
  virtual ~Transfers() = default;

  // Begins transferring the jobs that this process claimed, now and from now on. Idempotent.
  virtual void Start() = 0;
  // Stops every transfer, saving its progress, and waits until they are stopped. Idempotent;
  // never from a thread of the transfers themselves.
  virtual void Stop() = 0;

  // A job changed in this process (claimed, suspended, cancelled, ...): look at the jobs now
  // rather than at the next poll.
  virtual void Wake() = 0;

  // The live progress of the file this process transfers for job `id`; false when none.
  virtual bool Overlay(const GUID& id, FileProgressOverlay* overlay) const = 0;

  // True while job `id` is transferred here: its moves tell its callback themselves.
  virtual bool Transferring(const GUID& id) const = 0;

  // The kernel's links or routes changed: `connected` says whether a route leaves the
  // machine. Without one, the jobs that need a network wait in TRANSIENT_ERROR with
  // BG_E_NETWORK_DISCONNECTED, uncounted and with no retry; at any change with one, the
  // jobs that wait after a network failure are retried at once. Until the first call the
  // network is taken as there.
  virtual void NetworkChanged(bool connected) = 0;

  // Runs the notify command lines that are due (job_state_machine.h), whichever process made
  // their moves; true while a program started here runs.
  virtual bool RunDueCommands() = 0;
};
