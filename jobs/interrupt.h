// Ctrl-C while a command waits: the command lets go of its jobs, which go on in the
// service, and says how to reach them again.
#pragma once

// Makes SIGINT set a flag instead of ending the process.
void CatchInterrupt();

// Whether SIGINT arrived since CatchInterrupt.
bool Interrupted();
