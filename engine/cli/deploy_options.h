#pragma once
// The command line of pelorin-deploy:
//   pelorin-deploy [--dir PARENT] [--model NAME | --remove-model NAME | --list | --check-sources |
//                   --start-server |
//                   --remove [--keep-models] [--yes]]

#include <string>
#include <vector>

struct DeployOptions {
    std::string parent;        // --dir: the install folder becomes PARENT/VoroDSAi; empty: keep
    std::string model;         // --model: pull this catalogue model instead of deploying
    std::string removeModel;   // --remove-model: delete this downloaded catalogue model
    bool list = false;         // --list: show the catalogue
    bool checkSources = false; // --check-sources: ask every configured download, fetch none
    bool startServer = false;  // --start-server: start the installed model server (log-in)
    bool remove = false;       // --remove: take the deployment off this machine
    bool keepModels = false;   // --keep-models: with --remove, keep the model store
    bool yes = false;          // --yes: with --remove, do not ask
    bool help = false;         // --help
};

// Reads the arguments after the program name. False with a message for anything it does not
// understand: an unknown option, a missing or empty value, an option given twice, two of the
// commands (--model, --list, --check-sources, --start-server, --remove) together, or
// --keep-models / --yes without --remove.
bool ParseDeployOptions(const std::vector<std::string>& args, DeployOptions& options,
                        std::string& error);

// The usage text, ending in a line feed.
std::string DeployUsage();

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitIncomplete = 1; // no step failed, yet something is still missing
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;
// A failed step exits with its engine code less 990: 1001..1005 become 11..15, and 1006 (another
// deployment holds the install folder) becomes 16.
int ExitStatusForCode(int code);
