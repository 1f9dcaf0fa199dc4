// `tessarine`: on-device speech recognition from the command line.
#include "ToolMain.h"

int main(int argc, char** argv) { return tessarine::cli::runTool(argc, argv); }
