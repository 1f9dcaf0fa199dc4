// The `tessarine` tool with the stand-in model kinds registered, so tests can
// run it over stand-in model sets written to disk.
#include "ToolMain.h"
#include "testing/StandInFrontEnd.h"

int main(int argc, char** argv) {
    tessarine::testing::registerStandInFrontEndKinds();
    return tessarine::cli::runTool(argc, argv);
}
