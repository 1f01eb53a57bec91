// Where a client finds the service executable that it starts on demand.
#pragma once

#include <string>

#include "platform/com/hresult.h"

// An absolute path to the executable to start instead of the one beside the program, for
// tests and for packages that install it elsewhere.
inline constexpr char kServiceProgramVariable[] = "QUILLORY_SERVICE_PROGRAM";

inline constexpr char kServiceProgramName[] = "quillory-service";

// The service executable: the value of kServiceProgramVariable when set and not empty (it
// must then be absolute), else quillory-service in the directory of the running program
// (/proc/self/exe). Never searched for on PATH: a program planted there must not be run with
// the user's credentials. Does not check that the file exists; the launcher says so. On
// failure *why says what is wrong. Thread-safe while nothing changes the environment.
HRESULT FindServiceProgram(std::string* program, std::string* why);
