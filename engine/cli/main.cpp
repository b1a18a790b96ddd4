// pelorin-deploy: deploys the local model server, the chat client and the recommended model
// without a window, for people who deploy by script. See DeployUsage for the command line.

#include "engine/cli/deploy_commands.h"
#include "engine/cli/deploy_options.h"
#include "engine/install_layout.h"
#include "engine/net.h"
#include "platform/terminal.h"
#include "support/utf.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    platform::UseUtf8Output();
    const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
    DeployOptions options;
    std::string error;
    if (!ParseDeployOptions(args, options, error)) {
        std::fprintf(stderr, "pelorin-deploy: %s\n%s", error.c_str(), DeployUsage().c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(DeployUsage().c_str(), stdout);
        return kExitDone;
    }
    net::GlobalInit(); // before any thread transfers
    platform::IgnoreBrokenPipe();

    // The folder holds for this run; only a deployment that starts remembers it, so a look at
    // another folder leaves the next log-in's model server where it was.
    const std::wstring remembered = GetInstallDir();
    std::wstring folder;
    if (!options.parent.empty()) {
        std::string text;
        if (!InstallFolderBelow(options.parent, text)) {
            std::fprintf(stderr, "pelorin-deploy: cannot use '%s' as the install folder's parent\n",
                         options.parent.c_str());
            return kExitUsage;
        }
        folder = cf::Utf8ToWide(text);
        UseInstallDir(folder);
        std::printf("Install folder: %s\n", text.c_str());
    }
    const bool terminal = platform::StdoutIsTerminal();
    if (options.list)
        return RunModelList(stdout);
    if (!options.removeModel.empty())
        return RunModelRemove(options.removeModel, stdout, stderr);
    if (options.startServer)
        return RunStartServer(stdout);
    if (options.checkSources)
        return RunCheckSources(stdout);
    if (options.remove)
        return RunRemove(options.keepModels, options.yes, GetInstallDir() == remembered, stdin,
                         stdout);
    if (!options.model.empty())
        return RunModelPull(options.model, stdout, stderr, terminal);
    return RunDeployment(stdout, terminal, folder);
}
