/*
 * Holds the table that ties sub-command names to their summaries and entry functions; it is built
 * on the first call and returned by reference, so entries stay valid afterwards.
 */
#include "BenchCommand.h"
#include "Command.h"
#include "ModelsCommand.h"
#include "TranscribeCommand.h"

namespace tessarine::cli {

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"transcribe", "Transcribe audio files to text", runTranscribeCommand},
        {"models", "Download model sets, serve them to machines without internet access, run or inspect a compiled model", runModelsCommand},
        {"bench", "Measure the engine's speed and memory on full-size networks with random weights", runBenchCommand},
    };
    return all;
}

}  // namespace tessarine::cli
