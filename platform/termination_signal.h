#pragma once
// Ending the program from outside (a desktop logout, `kill`, Ctrl-C in a terminal) the way its own
// exit item does: the signal posts WM_QUIT to the UI thread's loop, so teardown runs in order and
// every thread is joined, instead of the process vanishing mid-step.

namespace platform {

// SIGTERM, SIGINT and SIGHUP post WM_QUIT (exit code 0) to the calling thread's message loop from
// now on. Call on the UI thread. False when the handlers could not be installed.
bool QuitOnTerminationSignals();
// Stops turning those signals into WM_QUIT; call before the loop's thread ends.
void StopQuitOnTerminationSignals();

} // namespace platform
