// Ending the service of a store from outside: `quillory-service --stop`, and a supervised
// service that takes over from one that a client started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/com/hresult.h"
#include "service/channel/instance_lock.h"
#include "service/channel/private_directory.h"

// How long --stop waits for the service to end: it saves its transfers and removes its
// socket first, which takes well under a second.
inline constexpr std::chrono::milliseconds kStopTimeout(5000);

// Sends SIGTERM to the process that holds the lock of the store in `state` and waits up to
// `timeout` for the lock to be free, then holds it in *lock: the service has ended, its
// socket gone. S_OK with *lock and *pid (the service that ended); S_FALSE with *lock and
// *pid 0 when none ran. A failure, *lock null and *why in words, when the holder cannot be
// found or signalled, or has not ended in time (*pid then names it).
HRESULT StopStoreService(const PrivateDirectory& state, std::chrono::milliseconds timeout,
                         std::unique_ptr<InstanceLock>* lock, pid_t* pid, std::string* why);

// `quillory-service --stop`: ends the service of the user's store (the one store_directory.h
// finds) and returns once it has gone: 0 then, and when none runs (nothing is created for a
// store that does not exist); 1, with one line on `err`, when it cannot be ended.
int StopService(std::FILE* err);
