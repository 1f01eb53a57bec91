// The client's transfer settings and the variables its job's notify program runs with, taken
// from its environment when it resumes a job and kept with the job (client_environment.h), so
// that whichever process transfers the job does so as the client would have.
//
// A proxy's login is a secret: the store keeps the proxy variables without it. The process
// that captured them keeps the whole values in memory for the job's transfers made there,
// and hands them to the service process, which keeps them the same way (RememberProxyLogin);
// a process that has neither goes to the proxy without a login, as a job whose URL held
// credentials goes without them (remote_url.h). A whole value counts only while its form
// without the login is what the store holds for the variable: once another client resumed
// the job with a proxy of its own, the old login is not sent to it. What is forgotten is
// overwritten first.
//
// Threads: any.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/store/job_record.h"

// Whether `name` is a variable that names a proxy, which may carry a login (no_proxy lists
// hosts).
bool IsProxyVariable(std::string_view name);

// Whether `value` of a proxy variable carries a login: its form for the store differs.
bool HasProxyLogin(std::string_view value);

// What this process's environment holds of kTransferVariables, and of kProgramVariables for a
// job with a notify program (`with_program`; the others' rows stay small), for the store:
// proxies without their login (remote_url.h). The whole values are remembered for job `id` in
// this process, in place of what was remembered for it before.
ClientEnvironment CaptureTransferEnvironment(const GUID& id, bool with_program);

// The proxy variables of this process's environment that carry a login, by name, whole: what
// CaptureTransferEnvironment will remember, for the service process.
std::vector<std::pair<std::string, std::string>> ProxyLoginsInEnvironment();

// The whole values with a login that this process remembers for job `id`, by variable.
std::vector<std::pair<std::string, std::string>> RememberedProxyLogins(const GUID& id);

// Remembers `value`, the whole value of proxy variable `name` with its login, for job `id`,
// as a client that resumed it gave it; it replaces what was remembered for that variable.
void RememberProxyLogin(const GUID& id, std::string_view name, std::string_view value);

// The settings a transfer of `job` uses: the store's, each proxy variable whole where this
// process remembers its login for the value the store holds.
ClientEnvironment TransferEnvironmentOf(const JobRecord& job);

// Lets go of what this process remembers for job `id` (the job has ended).
void ForgetTransferEnvironment(const GUID& id);

// The jobs that this process remembers logins for, and the bytes of those logins.
std::vector<GUID> JobsWithProxyLogins();
std::size_t RememberedProxyLoginBytes();
