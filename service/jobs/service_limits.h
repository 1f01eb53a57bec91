// The service's bounds. The defaults are the real ones; tests give a service of their own
// smaller ones so that they reach a bound in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

struct ServiceLimits {
  std::int64_t jobs_per_user = 100'000;
  std::int64_t files_per_job = 10'000;
  // No job retries sooner after a transient error, whatever its retry delay says: a failing
  // server is not hammered. SetMinimumRetryDelay stores no less in whole seconds.
  std::chrono::nanoseconds minimum_retry_delay = std::chrono::seconds(5);
  // How long a background job transfers before the next one of its priority has its turn.
  // A switch costs the job that resumes a new request (a connection, Range + If-Range) and
  // the bytes the stopped one had in flight; over a slow or distant link that is some part
  // of a second, which a slice this long makes a small share of the transfer's time.
  std::chrono::nanoseconds time_slice = std::chrono::seconds(10);
  // The most bytes of logins (full URLs, proxies) that other processes may hand the service
  // process to keep in its memory; past it, more are refused. Thousands of jobs' worth: a
  // login is held only for a file or proxy of a job that exists and has not ended.
  std::size_t credential_bytes = 16 << 20;
};
