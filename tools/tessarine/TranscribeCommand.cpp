/*
 * Transcribes the files named on a command line. parse() turns the arguments into Options or an
 * exit status, then the model set is checked and loaded once, and one AsrManager serves the files
 * in the order given. Each file is staged first if it is a stream, gets its own decoder state and,
 * when long enough, a progress display. Results go to standard output and errors to standard
 * error. Cancellation ends the run with 130, while any other failure of a file sets the status to
 * 1 and the loop goes on.
 */
#include "TranscribeCommand.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>
#include <variant>

#include "ProgressBar.h"
#include "SignalCancellation.h"
#include "StagedInput.h"
#include "asr/AsrManager.h"
#include "asr/AsrTypes.h"
#include "asr/Language.h"
#include "audio/AudioFile.h"
#include "shared/ASRConstants.h"
#include "shared/Error.h"
#include "store/AsrModels.h"
#include "store/MLModelConfigurationUtils.h"

namespace tessarine::cli {

namespace {

namespace fs = std::filesystem;

// This is a printf format: printUsage() fills its %s with the default models folder, so a literal
// percent sign added here must be doubled.
constexpr const char* kUsage =
    "Usage: tessarine transcribe [--models DIR] [--json] [--threads N] [--language xx] FILE...\n"
    "\n"
    "Transcribes audio files (WAV, FLAC, Ogg Vorbis or Opus, MP3, and whatever else\n"
    "libsndfile reads) on this machine and prints the text of each file on its own\n"
    "line, in the order given. FILE '-' is standard input; pipes, FIFOs and\n"
    "/dev/stdin are read once into a temporary file. Audio longer than 15 s shows\n"
    "its progress on standard error.\n"
    "\n"
    "  --models DIR    the folder holding the model set (the networks and\n"
    "                  corvel_vocab.json), used as it is and never changed\n"
    "                  (default: %s, the cache\n"
    "                  'tessarine models fetch' fills, repaired from the hub\n"
    "                  when damaged)\n"
    "  --json          print each result as one line of JSON with the keys text,\n"
    "                  confidence, duration, processingTime and tokenTimings\n"
    "  --threads N     threads each network may use (default and most: one per\n"
    "                  CPU core)\n"
    "  --language xx   prefer the script of this language: en es fr de it pt ro pl\n"
    "                  cs sk sl hr bs (Latin), ru uk be bg sr (Cyrillic)\n"
    "\n"
    "Exit status: 0 when every file was transcribed, 1 when a file or the model\n"
    "set failed (the other files are still transcribed), 2 for usage errors.\n";

// sysconf returns -1 when the count is unknown; that, zero and values too large for int become 1,
// so the thread limit is at least 1.
int onlineCores() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 && online < std::numeric_limits<int>::max() ? static_cast<int>(online) : 1;
}

fs::path defaultModelsFolder() { return MLModelConfigurationUtils::defaultModelsDirectory(Repo::corvelV3); }

void printUsage(std::FILE* out) { std::fprintf(out, kUsage, defaultModelsFolder().c_str()); }

int usageError(const std::string& message) {
    std::fprintf(stderr, "tessarine transcribe: %s\n\n", message.c_str());
    printUsage(stderr);
    return 2;
}

struct Options {
    // Empty when --models was not given, which later selects both the default folder and the
    // loader that may repair it.
    std::optional<fs::path> models;
    bool json = false;
    // 0 means that --threads was not given; it is passed on unchanged as the configuration's
    // threadCount.
    int threads = 0;
    std::optional<Language> language;
    std::vector<fs::path> files;
};

/// The options, or the exit status of a usage error or of --help.
std::variant<Options, int> parse(const std::vector<std::string>& arguments) {
    Options options;
    bool onlyFiles = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone dash is a file (standard input), and so is an empty argument. After a bare --
        // even names that start with a dash are files.
        if (onlyFiles || argument == "-" || !argument.starts_with("-")) {
            options.files.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            onlyFiles = true;
        } else if (argument == "--help" || argument == "-h") {
            printUsage(stdout);
            return 0;
        } else if (argument == "--json") {
            options.json = true;
        } else if (argument == "--models" || argument == "--threads" || argument == "--language") {
            if (i + 1 >= arguments.size()) return usageError("missing value for " + argument);
            // The next argument is taken as the value even if it starts with a dash, and advancing
            // i keeps the loop from reading it a second time.
            const std::string& value = arguments[++i];
            if (argument == "--models") {
                if (value.empty()) return usageError("empty folder for --models");
                options.models = fs::path(value);
            } else if (argument == "--threads") {
                int threads = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threads);
                // A number too large for int is lowered to the core count instead of being
                // refused: with 8 cores, 99999999999 gives 8 and a notice, while 0, -1, 4x and an
                // empty value are usage errors.
                if (ec == std::errc::result_out_of_range) threads = std::numeric_limits<int>::max();
                else if (ec != std::errc() || end != value.data() + value.size() || threads < 1) {
                    return usageError("--threads needs a positive number, not '" + value + "'");
                }
                // More threads than cores only slow a prediction down (and tens of
                // thousands cannot even be started).
                const int cores = onlineCores();
                if (threads > cores) {
                    std::fprintf(stderr, "tessarine transcribe: --threads %s is more than the %d CPU cores of this "
                                 "machine; using %d\n", value.c_str(), cores, cores);
                    threads = cores;
                }
                options.threads = threads;
            } else {
                options.language = languageFromRawValue(value);
                if (!options.language) return usageError("unknown language '" + value + "'");
            }
        } else {
            return usageError("unknown option '" + argument + "'");
        }
    }
    if (options.files.empty()) return usageError("no audio file given");
    return options;
}

/// Whether the file holds more than one model window once at 16 kHz (false
/// when it cannot be opened: transcribing it then reports why).
bool isLongerThanOneWindow(const fs::path& file) {
    try {
        const AudioFile audio = AudioFile::open(file);
        const double samples = std::ceil(ASRConstants::sampleRate / audio.sampleRate() * static_cast<double>(audio.frameCount()));
        // Strictly more: audio that fills the window exactly counts as one window and gets no
        // progress display.
        return samples > ASRConstants::maxModelSamples;
    } catch (const Error&) {
        return false;
    }
}

/// Shows the progress of one long transcription on standard error while it runs.
class TranscriptionProgress {
public:
    TranscriptionProgress(AsrManager& manager, const fs::path& file)
        : bar_(stderr, ::isatty(STDERR_FILENO) == 1), interactive_(::isatty(STDERR_FILENO) == 1) {
        // The stream is taken here, in the caller's thread, so it exists before the transcription
        // starts. The consumer thread keeps its own copies of the shared pointer and the name.
        std::shared_ptr<ProgressStream> stream = manager.transcriptionProgressStream();
        const std::string name = file.filename().string();
        consumer_ = std::jthread([this, stream, name](std::stop_token stop) {
            try {
                while (std::optional<double> fraction = stream->next(stop)) {
                    // Rounding down keeps 0.999 at 99%, so 100% appears only when the fraction
                    // reaches 1. Off a terminal the percentage is part of the text, which
                    // therefore changes with each whole percent.
                    const int percent = static_cast<int>(std::floor(*fraction * 100));
                    bar_.update(*fraction, interactive_ ? "Transcribing " + name
                                                        : "Transcribing " + name + ": " + std::to_string(percent) + "%");
                }
            } catch (...) {
                // The transcription reports its own error.
            }
        });
    }

    ~TranscriptionProgress() {
        // Values already sent are still shown; then the consumer stops even if
        // the stream stays open (audio that turned out shorter than estimated).
        consumer_.request_stop();
        // Joined before finish(), so no update can follow the end of the bar's line.
        consumer_.join();
        bar_.finish();
    }

private:
    ProgressBar bar_;
    bool interactive_;
    // The thread captures this, so the object must stay where it was built; its members rule out
    // copying and moving, and the caller constructs it in place.
    std::jthread consumer_;
};

std::string resultLine(const ASRResult& result, bool json) {
    if (!json) return result.text;
    // An indent of -1 keeps the JSON on one line, and the replace handler substitutes U+FFFD for
    // invalid UTF-8, where the default would throw.
    return toJson(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int runTranscribeCommand(const std::vector<std::string>& arguments) {
    const std::variant<Options, int> parsed = parse(arguments);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Options& options = std::get<Options>(parsed);

    // Must come before the models are loaded, so that threads started from there on inherit the
    // blocked signals.
    const SignalCancellation cancel;
    const fs::path folder = options.models.value_or(defaultModelsFolder());
    // An incomplete set ends the run here, in the default folder too, so both loaders below run
    // only on a folder that passed this check.
    if (!AsrModels::modelsExistInFolder(folder, AsrModelVersion::v3, CorvelEncoderPrecision::int8)) {
        std::fprintf(stderr,
                     "tessarine transcribe: no complete Corvel model set in %s\n"
                     "Fetch it with 'tessarine models fetch'.\n",
                     folder.c_str());
        return 1;
    }

    // Optional because the manager is built inside the try block but used by the loop after it.
    std::optional<AsrManager> manager;
    try {
        ml::ModelConfiguration configuration = AsrModels::defaultConfiguration();
        configuration.threadCount = options.threads;
        // A folder the user names is theirs: loaded as it is, never repaired.
        const AsrModels models =
            options.models ? AsrModels::loadFromFolder(folder, configuration, AsrModelVersion::v3,
                                                       CorvelEncoderPrecision::int8, cancel.token())
                           : AsrModels::load(folder, configuration, AsrModelVersion::v3, CorvelEncoderPrecision::int8,
                                             {}, cancel.token());
        manager.emplace(ASRConfig::defaults(), models);
    } catch (const CancellationError& e) {
        std::fprintf(stderr, "tessarine transcribe: %s\n", e.description().c_str());
        return 130;
    } catch (...) {
        std::fprintf(stderr, "tessarine transcribe: %s\n", describe(std::current_exception()).c_str());
        return 1;
    }

    int status = 0;
    for (const fs::path& file : options.files) {
        try {
            // Streams are read once, into a file the transcription can open.
            std::optional<StagedInput> staged;
            // Only the exact name is compared, even after a bare --, so a file really called - has
            // to be given as ./-.
            if (file == "-") {
                staged.emplace(StagedInput::fromStandardInput(cancel.token()));
            } else if (StagedInput::isStream(file)) {
                staged.emplace(StagedInput::fromStream(file, cancel.token()));
            }
            // staged has to outlive transcribe(): its destructor closes the descriptor that this
            // path may lead to.
            const fs::path audio = staged ? staged->path() : file;
            // A fresh state for each file keeps the decoder from carrying anything over from the
            // file before.
            TdtDecoderState state = TdtDecoderState::make(manager->decoderLayerCount());
            std::optional<ASRResult> result;
            {
                // The inner block ends the display and joins its thread before the result, or an
                // error from transcribe(), is printed, so the bar's line is closed first.
                std::optional<TranscriptionProgress> progress;
                // Length is measured on the staged copy, but the label comes from the name the
                // user gave.
                if (isLongerThanOneWindow(audio)) progress.emplace(*manager, file);
                result = manager->transcribe(audio, state, options.language, cancel.token());
            }
            std::printf("%s\n", resultLine(*result, options.json).c_str());
            // Output to a pipe is buffered in full by default; flushing lets a reader have each
            // result as soon as its file is done.
            std::fflush(stdout);
        } catch (const CancellationError& e) {
            std::fprintf(stderr, "tessarine transcribe: %s\n", e.description().c_str());
            // 130 is the shell's convention for SIGINT, 128 + 2; SIGTERM gives the same status
            // here. The remaining files are skipped, and results already printed stand.
            return 130;
        } catch (...) {
            std::fprintf(stderr, "tessarine transcribe: %s: %s\n", file.c_str(),
                         describe(std::current_exception()).c_str());
            status = 1;
        }
    }
    return status;
}

}  // namespace tessarine::cli
