/*
 * Dispatches the command line: the first argument is a version or help request or the name of an
 * entry in commands(), whose run function gets the remaining arguments and supplies the exit
 * status. Without arguments, or with an unknown name, the usage goes to standard error and the
 * status is 2.
 */
#include "ToolMain.h"

#include <cstdio>
#include <string>
#include <vector>

#include "Command.h"
#include "ProjectVersion.h"

namespace tessarine::cli {

namespace {

void printUsage(std::FILE* out) {
    std::fprintf(out,
                 "Usage: tessarine <command> [options]\n"
                 "       tessarine --version | --help\n\n"
                 "On-device speech recognition with the Corvel transducer models.\n\n");
    const auto& all = commands();
    if (!all.empty()) {
        std::fprintf(out, "Commands:\n");
        for (const auto& c : all) {
            // Name and summary are printed with explicit lengths, so they need no terminating
            // null; the name is padded to 12 columns to align the summaries.
            std::fprintf(out, "  %-12.*s %.*s\n", static_cast<int>(c.name.size()), c.name.data(),
                         static_cast<int>(c.summary.size()), c.summary.data());
        }
        std::fprintf(out, "\nRun 'tessarine <command> --help' for a command's options.\n");
    }
}

}  // namespace

int runTool(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        printUsage(stderr);
        return 2;
    }
    const std::string& first = args.front();
    if (first == "--version" || first == "-V") {
        std::printf("tessarine %s\n", VESPERLY_VERSION);
        return 0;
    }
    if (first == "--help" || first == "-h" || first == "help") {
        printUsage(stdout);
        return 0;
    }
    for (const auto& command : commands()) {
        if (command.name == first) {
            return command.run(std::vector<std::string>(args.begin() + 1, args.end()));
        }
    }
    std::fprintf(stderr, "tessarine: unknown command '%s'\n\n", first.c_str());
    printUsage(stderr);
    return 2;
}

}  // namespace tessarine::cli
