#pragma once

namespace tessarine::cli {

/// The whole `tessarine` tool: parses the command line, runs the sub-command
/// and returns the exit status. main() is just this; test builds of the tool
/// register stand-in model kinds first.
int runTool(int argc, char** argv);

}  // namespace tessarine::cli
