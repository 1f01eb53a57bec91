// What every run that downloaded shows, for the suites that check it.
#pragma once

#include <string>

#include "tests/e2e/output_lines.h"
#include "tests/e2e/quillory_run.h"

// A run that downloaded: status 0, nothing on standard error, its lines in order, every
// notification about the sample job, and the file at `local_path` with exactly `content`.
// Its poll lines and notifications.
DownloadTranscript ExpectDownloaded(const QuilloryRun& run, const std::string& local_path,
                                    const std::string& content);
