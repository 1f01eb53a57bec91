// The subcommands of quillory-jobs, each on the manager that jobs_main.h made. Each returns
// its exit status (jobs/exit_status.h), writes its output on standard output and each error
// as one line on standard error.
#pragma once

#include <cstdio>

#include "bits/handles.h"
#include "jobs/command_line.h"

int RunAdd(const BITS::CManager& manager, const CommandLine& line);
int RunGet(const BITS::CManager& manager, const CommandLine& line);
int RunList(const BITS::CManager& manager, const CommandLine& line, std::FILE* out);
int RunShow(const BITS::CManager& manager, const CommandLine& line, std::FILE* out);
int RunWait(const BITS::CManager& manager, const CommandLine& line);
// suspend, resume, cancel, complete and priority.
int RunJobAction(const BITS::CManager& manager, const CommandLine& line);
