#pragma once
// Keeping the model server running. A model server placed by its setup program comes with a tray
// program that starts it; one unpacked from the publisher's archive has none, and this program
// runs "bin/ollama serve" itself: in a session of its own, with the model store, the address and
// OLLAMA_NOPRUNE (a restart keeps the parts of a pull already fetched) in its environment, its
// output in "model-server.log" in the log folder. An autostart entry brings it back at log-in.
//
// When the configured address answers but no server of ours runs there (a system-wide one holds
// the port), ours takes the next free port and the model_server setting follows it for this user.
// Each start of ours brings an installed chat client's settings to its address
// (UpdateChatboxConfig).

#include <functional>
#include <string>

using CancelCheck = std::function<bool()>;

// Ours, whichever form is installed: the tray program runs (setup form) or our server process
// runs (archive form).
bool IsModelServerProcessUp();
// Starts it unless it runs, and waits up to `waitMs` for it (archive form: until it accepts
// connections). True when it was running or started. `why` (may be null) gets the reason of a
// failure, in English.
bool StartModelServerProcess(int waitMs, const CancelCheck& cancelled, std::wstring* why = nullptr);
// Stops it: the archive form is asked to end and killed after `waitMs`; the setup form's server
// and tray program are killed.
void StopModelServerProcesses();

// The archive form's server process runs (from this install folder's program file).
bool IsOwnModelServerRunning();
// Starts the archive form's server as described above; `why` as above.
bool StartOwnModelServer(int waitMs, const CancelCheck& cancelled, std::wstring* why = nullptr);
// Asks our server to end and waits up to `waitMs`, then kills what is left. True when none runs.
bool StopOwnModelServer(int waitMs);

// "127.0.0.1:11434" from "http://127.0.0.1:11434": what OLLAMA_HOST wants. Empty when the address
// has no host.
std::wstring HostAndPort(const std::wstring& address);

// The server's output file, kept below kModelServerLogLimit bytes at every start.
std::wstring ModelServerLogPath();
inline constexpr unsigned long long kModelServerLogLimit = 4ull * 1024 * 1024;

// The autostart entry that runs "pelorin-deploy --start-server" at log-in.
bool WriteModelServerAutostart();

inline constexpr int kOwnServerStartWaitMs = 15000;
inline constexpr int kOwnServerStopWaitMs = 3000;
// How far above the configured port a moved server looks for a free one.
inline constexpr int kPortSearchSpan = 20;
