// Starts an outside program on a detached thread without waiting for it.
#pragma once

#include <string>
#include <vector>

// Runs program with the given arguments (a null-terminated list after the
// program), directly and without a shell, on a thread of its own. Throws
// "there's nothing to start" or "couldn't create thread for system command".
void runSystemCommand(const char* program, ...) __attribute__((sentinel));
void runSystemCommand(const std::vector<std::string>& argv);

// Blocks until every command started so far has ended (used before exit).
void waitForSystemCommands();
