#pragma once
// Facts and signals of a program run from a terminal or a script: whether standard output is a
// terminal (so progress may redraw one line), and a safe way to react to Ctrl-C and to being told
// to stop.

#include <functional>
#include <string>
#include <vector>

namespace platform {

// True when standard output is a terminal.
bool StdoutIsTerminal();

// Calls `handler` on a helper thread each time the process receives SIGINT (Ctrl-C), SIGTERM or
// SIGHUP. The signal itself only wakes the helper, so the handler may lock, print and wait like
// any other code. A later call replaces the handler and returns only once a call of the previous
// one has finished; an empty handler puts the default reactions back. The handler must not call
// OnInterrupt itself. False when the watch could not be set up.
bool OnInterrupt(std::function<void()> handler);

// Makes writes to a closed pipe (a reader such as `head` that went away) fail instead of ending
// the process, so a run keeps going and finishes cleanly. Programs started afterwards still get
// the default reaction.
void IgnoreBrokenPipe();

// The program's arguments after its name, as UTF-8 whatever the system's code page.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Makes a console show the program's UTF-8 output as such (Windows consoles start in the old
// code page); the console's own setting comes back at exit. Nothing to do on Linux.
void UseUtf8Output();

} // namespace platform
