/*
 * Turns the program's arguments into a DeployOptions, and engine result codes into exit statuses.
 * One pass over the arguments fills the fields, with Names recognising an option that carries a
 * value and TakeValue fetching that value. Rules that involve several options are checked only
 * after the pass, so the order of options on the command line does not matter. With no command
 * given, the result stands for a full deployment.
 */
#include "engine/cli/deploy_options.h"

namespace {

// Takes the value of `--name VALUE` or `--name=VALUE`; false with a message when it is missing.
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
               std::string& value, bool& seen, std::string& error) {
    // Relies on Names having matched args[i]: the text is then either the bare name or at least
    // one character longer, so the substr below cannot start past the end.
    const std::string& arg = args[i];
    std::string taken;
    if (arg == name) {
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return false;
        }
        // Moves the caller's index too, so its loop does not read the value as an option. The next
        // argument is taken whatever it looks like: `--model --list` asks for a model called
        // "--list".
        taken = args[++i];
    } else {
        taken = arg.substr(name.size() + 1); // after "--name="
    }
    // Catches both `--dir=` and `--dir ""`. The caller of the parser can therefore read an empty
    // string as "option not given".
    if (taken.empty()) {
        error = name + " needs a non-empty value";
        return false;
    }
    if (seen) {
        error = name + " given twice";
        return false;
    }
    seen = true;
    value = taken;
    return true;
}

// The "=" keeps longer names apart: `--model=x` matches "--model", while `--models` does not and
// ends up as an unknown argument.
bool Names(const std::string& arg, const std::string& name) {
    return arg == name || arg.rfind(name + "=", 0) == 0;
}

} // namespace

bool ParseDeployOptions(const std::vector<std::string>& args, DeployOptions& options,
                        std::string& error) {
    // Nothing carries over from an earlier parse. After a failure the options may be partly
    // filled, so they count only when the result is true.
    options = DeployOptions{};
    bool dirSeen = false;
    bool modelSeen = false;
    bool removeModelSeen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (Names(arg, "--dir")) {
            if (!TakeValue(args, i, "--dir", options.parent, dirSeen, error))
                return false;
        } else if (Names(arg, "--model")) {
            if (!TakeValue(args, i, "--model", options.model, modelSeen, error))
                return false;
        } else if (Names(arg, "--remove-model")) {
            if (!TakeValue(args, i, "--remove-model", options.removeModel, removeModelSeen, error))
                return false;
        } else if (arg == "--list") {
            options.list = true;
        } else if (arg == "--check-sources") {
            options.checkSources = true;
        } else if (arg == "--start-server") {
            options.startServer = true;
        } else if (arg == "--remove") {
            options.remove = true;
        } else if (arg == "--keep-models") {
            options.keepModels = true;
        } else if (arg == "--yes" || arg == "-y") {
            options.yes = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else {
            error = "unknown argument: " + arg;
            return false;
        }
    }
    // Comes before the general check so that this pair gets the more specific message.
    if (options.list && modelSeen) {
        error = "--model and --list cannot be combined";
        return false;
    }
    // `--remove --model x` counts 2 and is refused; `--dir` and `--help` are not commands and do
    // not count.
    const int commands = int(modelSeen) + int(removeModelSeen) + int(options.list) +
                         int(options.checkSources) + int(options.startServer) + int(options.remove);
    if (commands > 1) {
        error = "--model, --remove-model, --list, --check-sources, --start-server and --remove "
                "cannot be combined";
        return false;
    }
    if ((options.keepModels || options.yes) && !options.remove) {
        error = "--keep-models and --yes go with --remove";
        return false;
    }
    return true;
}

// The exit statuses are written out as plain text here, so a change to the constants or to
// ExitStatusForCode must be repeated in it.
std::string DeployUsage() {
    return "usage: pelorin-deploy [--dir PARENT] [--model NAME | --remove-model NAME | --list |\n"
           "                      --check-sources | --start-server |\n"
           "                      --remove [--keep-models] [--yes]]\n"
           "\n"
           "Deploys the local model server, the chat client and the recommended model, the\n"
           "same way the deploy window does. Steps already done are skipped, so running it\n"
           "again after a failure resumes where it stopped.\n"
           "\n"
           "  --dir PARENT   install into PARENT/VoroDSAi (remembered once a deployment starts\n"
           "                 there; with another command, for that run only)\n"
           "  --model NAME   pull one more catalogue model (the model server must be installed)\n"
           "  --remove-model NAME  delete a downloaded catalogue model through the model server\n"
           "  --list         list the catalogue models, their requirements and which are present\n"
           "  --check-sources  ask every configured download for its size and checksum without\n"
           "                 downloading it, and say whether each still holds\n"
           "  --start-server start the installed model server unless it runs (used at log-in)\n"
           "  --remove       stop the model server and remove what the deployment put on this\n"
           "                 machine: menu and autostart entries, the session variable and\n"
           "                 the install folder, after a confirmation\n"
           "  --keep-models  with --remove: keep the model store\n"
           "  --yes          with --remove: do not ask\n"
           "  --help         show this text\n"
           "\n"
           "Exit status: 0 done; 1 nothing failed but something is still missing; 2 bad usage;\n"
           "11 installer download, 12 model server install, 13 chat client install, 14 model\n"
           "pull, 15 model server start failed (engine codes 1001-1005); 16 another deployment\n"
           "into the same folder is under way (1006); 130 interrupted.\n";
}

int ExitStatusForCode(int code) {
    // 1006 gives 16, while an unlisted code such as 1007 falls through to kExitIncomplete.
    if (code >= 1001 && code <= 1006)
        return code - 990;
    return code == 0 ? kExitDone : kExitIncomplete;
}
