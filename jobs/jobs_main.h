// quillory-jobs from its command line to its exit status: COM, the manager, the subcommand.
#pragma once

int JobsMain(int argc, char* argv[]);
