#pragma once
// The three things pelorin-deploy does, each returning the process exit status. Output goes to
// `out` (progress and results) and `err` (usage problems).

#include "engine/cli/deploy_options.h"

#include <cstdio>
#include <string>

// The whole deployment of the catalogue's first model into the install folder. A non-empty
// `remember` is saved as the install folder once the deployment has started (not when it is
// refused).
int RunDeployment(std::FILE* out, bool terminal, const std::wstring& remember = {});
// Pulls one more catalogue model through the installed model server.
int RunModelPull(const std::string& model, std::FILE* out, std::FILE* err, bool terminal);
// The catalogue with each model's requirements and whether it is present.
int RunModelList(std::FILE* out);

// Deletes a downloaded catalogue model through the model server.
int RunModelRemove(const std::string& model, std::FILE* out, std::FILE* err);
// Starts the installed model server unless it runs.
int RunStartServer(std::FILE* out);
// Asks each configured download for its size and digest line without downloading it.
int RunCheckSources(std::FILE* out);
// Stops the model server and removes the deployment; asks on `in` unless `yes`, and a "no"
// leaves everything as it was. The user's menu and autostart entries, the model server's port
// move and the picture cache belong to the remembered deployment: they go only when `remembered`
// (the install folder is the one the next log-in starts).
int RunRemove(bool keepModels, bool yes, bool remembered, std::FILE* in, std::FILE* out);

// The install folder PARENT/VoroDSAi (a relative PARENT is taken from the current folder). False
// when PARENT cannot be made absolute.
bool InstallFolderBelow(const std::string& parent, std::string& folder);
