/*
 * Turns the words after `tessarine models` into one subcommand and an exit status.
 * runModelsCommand picks the subcommand and passes on the remaining arguments; run and inspect are
 * forwarded, while fetch and serve parse and work here. Both of these parse all their options
 * before they set up signal handling and start work, so a usage error ends with status 2 before
 * anything is downloaded or served. A failure during the work gives 1, a cancelled fetch 130.
 * Results go to stdout; progress, request lines and errors go to stderr.
 */
#include "ModelsCommand.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>

#include "HttpServer.h"
#include "ModelFileCommands.h"
#include "ModelMirror.h"
#include "ProgressBar.h"
#include "SignalCancellation.h"
#include "shared/Error.h"
#include "store/AsrModels.h"
#include "store/ModelRegistry.h"
#include "store/UrlParts.h"

namespace tessarine::cli {

namespace {

// The text ends inside an open parenthesis: printUsage appends the registry's default address and
// closes it, so the two must change together.
constexpr const char* kUsage =
    "Usage: tessarine models fetch [--repo corvelV3|corvelV2|corvelTdtCtc110m|corvelJa] [--precision int8|int4]\n"
    "       tessarine models serve DIR [--port N] [--bind ADDRESS]\n"
    "       tessarine models run DIR.mlmodelc --input NAME=FILE.npy ... --output-dir OUT\n"
    "       tessarine models inspect DIR.mlmodelc\n"
    "\n"
    "fetch  Downloads a recognition model set into the default models folder\n"
    "       ($XDG_DATA_HOME/Tessarine/Models/<set>) and checks that every network and\n"
    "       the vocabulary load. Files already there are not fetched again.\n"
    "       --repo       the model set (default corvelV3)\n"
    "       --precision  the v3 encoder's weights (default int8)\n"
    "\n"
    "serve  Serves DIR over HTTP with the hub's listing and file endpoints, so\n"
    "       machines without internet access can fetch from it with\n"
    "       REGISTRY_URL=http://<host>:<port>. DIR holds <owner>/<repo> folders, or\n"
    "       is a models folder as `fetch` fills it.\n"
    "       --port  the port (default 8080; 0 picks a free one)\n"
    "       --bind  the address to listen on (default 127.0.0.1; 0.0.0.0 for the network)\n"
    "\n"
    "run      Runs one compiled model (ML program or Tessarine format) on NumPy .npy\n"
    "         inputs and writes OUT/<output>.npy per output (--threads N).\n"
    "inspect  Prints a compiled model's inputs, outputs, opset and operations.\n"
    "\n"
    "Environment: REGISTRY_URL (hub address, default " /* keep in one line */;

void printUsage(std::FILE* out) {
    // The address is printed by its length, so it needs no terminating null.
    std::fprintf(out, "%s%.*s)\n", kUsage, static_cast<int>(ModelRegistry::defaultBaseURL.size()),
                 ModelRegistry::defaultBaseURL.data());
    std::fprintf(out, "             HF_TOKEN (access token), https_proxy, http_proxy, all_proxy\n"
                      "             (proxies as http://[user:password@]host:port)\n");
}

// Status 2 sets a mistyped command line apart from work that failed, which gives 1. The usage goes
// to stderr here, so a script capturing stdout gets nothing.
int usageError(const std::string& message) {
    std::fprintf(stderr, "tessarine models: %s\n\n", message.c_str());
    printUsage(stderr);
    return 2;
}

bool isHelp(const std::string& argument) { return argument == "--help" || argument == "-h"; }

// Compares the case name of each version's download repository; the first match wins. Versions
// without a repository are passed over, so downloadRepo() of a version found here can be
// dereferenced, as fetch does.
std::optional<AsrModelVersion> versionForRepo(const std::string& caseName) {
    for (AsrModelVersion version : AsrModelVersion::allCases()) {
        if (auto repo = version.downloadRepo(); repo && repo->caseName() == caseName) return version;
    }
    return std::nullopt;
}

int fetch(const std::vector<std::string>& arguments) {
    AsrModelVersion version = AsrModelVersion::v3;
    CorvelEncoderPrecision precision = CorvelEncoderPrecision::int8;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Help is recognised only where an option may stand: in `--repo --help` the second word is
        // taken as the model set and looked up.
        if (isHelp(option)) {
            printUsage(stdout);
            return 0;
        }
        if (i + 1 >= arguments.size()) return usageError("missing value for " + option);
        // Options come in pairs: i moves to the value here, and the loop's increment moves past
        // it. When an option is repeated, the last value counts.
        const std::string& value = arguments[++i];
        if (option == "--repo") {
            auto found = versionForRepo(value);
            if (!found) return usageError("unknown model set '" + value + "'");
            version = *found;
        } else if (option == "--precision") {
            auto found = CorvelEncoderPrecision::fromRawValue(value);
            if (!found) return usageError("unknown precision '" + value + "'");
            precision = *found;
        } else {
            return usageError("unknown option '" + option + "'");
        }
    }

    // Lives until fetch returns, so its token stays valid for the whole download.
    const SignalCancellation cancel;

    const auto folder = AsrModels::defaultCacheDirectory(version);
    std::fprintf(stderr, "Fetching %s from %s into %s\n", version.downloadRepo()->rawValue().c_str(),
                 redactCredentials(ModelRegistry::baseURL()).c_str(), folder.c_str());
    ProgressBar progress(stderr, ::isatty(STDERR_FILENO) == 1);
    try {
        AsrModels::downloadAndLoad(folder, std::nullopt, version, precision,
                                   [&](const DownloadUtils::DownloadProgress& p) { progress.update(p); },
                                   cancel.token());
        // Each of the three outcomes calls finish before printing, so what follows starts on a new
        // line instead of behind the bar.
        progress.finish();
    } catch (const CancellationError& e) {
        progress.finish();
        std::fprintf(stderr, "tessarine models fetch: %s\n", e.description().c_str());
        // 130 is the shell convention for a command ended by SIGINT: 128 + 2.
        return 130;
    } catch (...) {
        progress.finish();
        std::fprintf(stderr, "tessarine models fetch: %s\n", describe(std::current_exception()).c_str());
        return 1;
    }
    // The folder goes to stdout while the progress went to stderr, so a script can capture the
    // path alone.
    std::printf("%s\n", folder.c_str());
    return 0;
}

int serve(const std::vector<std::string>& arguments) {
    std::optional<std::string> directory;
    vesperly::http::HttpServerOptions options;
    options.port = 8080;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (isHelp(argument)) {
            printUsage(stdout);
            return 0;
        }
        if (argument == "--port" || argument == "--bind") {
            if (i + 1 >= arguments.size()) return usageError("missing value for " + argument);
            const std::string& value = arguments[++i];
            if (argument == "--bind") {
                options.address = value;
                continue;
            }
            unsigned port = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
            // from_chars stops at the first character that is not a digit, so "80x" leaves end
            // short of the text, and "" or "-1" sets ec. The range is tested before the cast to 16
            // bits, where 70000 would otherwise become 4464.
            if (ec != std::errc() || end != value.data() + value.size() || port > 65535) {
                return usageError("bad port '" + value + "'");
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (!argument.starts_with("-") && !directory) {
            // The first word without a leading dash is DIR. A second one, like an unknown option,
            // reaches the error below.
            directory = argument;
        } else {
            return usageError("unexpected argument '" + argument + "'");
        }
    }
    if (!directory) return usageError("missing DIR");

    const SignalCancellation signals;
    try {
        // The handler refers to the mirror, so the mirror is declared before the server and
        // destroyed after it. An unreadable folder makes this constructor throw, which ends in the
        // catch below.
        const ModelMirror mirror(*directory);
        vesperly::http::HttpServer server(
            [&mirror](const vesperly::http::HttpRequest& request, vesperly::http::HttpResponder& responder) {
                mirror(request, responder);
                // Request lines only: headers (and with them any token) are never
                // printed, and what the client sent is escaped, so it cannot forge
                // lines or reach the terminal as escape codes.
                std::fprintf(stderr, "%s %s %d\n", vesperly::http::escapedForLog(request.method).c_str(),
                             vesperly::http::escapedForLog(request.target).c_str(), responder.status());
            },
            options);
        std::printf("Serving %s at %s\n", mirror.root().c_str(), server.baseURL().c_str());
        // stdout is usually block-buffered when it is a pipe or a file; without the flush, a
        // script waiting for the address could see nothing while wait() blocks.
        std::fflush(stdout);
        signals.wait();
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessarine models serve: %s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace

int runModelsCommand(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        printUsage(stderr);
        return 2;
    }
    const std::string& sub = arguments.front();
    // arguments is not empty here, so begin() + 1 is at most end(); with a lone subcommand, rest
    // is empty.
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (isHelp(sub)) {
        printUsage(stdout);
        return 0;
    }
    if (sub == "fetch") return fetch(rest);
    if (sub == "serve") return serve(rest);
    if (sub == "run") return runModelRun(rest);
    if (sub == "inspect") return runModelInspect(rest);
    return usageError("unknown subcommand '" + sub + "'");
}

}  // namespace tessarine::cli
