/*
 * Implements two sub-commands for a single compiled model: one prints its interface, the other
 * runs it once on NumPy files. Bad arguments give the usage text and status 2; exceptions while
 * loading, reading, predicting or writing become a message on standard error and status 1. A run
 * loads the model first, because its description decides which input names are valid and which
 * element type each file is converted to. Output files are written only after the prediction has
 * succeeded.
 */
#include "ModelFileCommands.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "NpyFile.h"
#include "runtime/Model.h"
#include "runtime/ModelError.h"
#include "runtime/mil/MlProgram.h"
#include "shared/Error.h"

namespace tessarine::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRunUsage =
    "Usage: tessarine models run DIR.mlmodelc --input NAME=FILE.npy ... --output-dir OUT [--threads N]\n"
    "\n"
    "Loads one compiled model (a Core ML ML program or Tessarine's own format), runs it\n"
    "on NumPy .npy inputs (one --input per model input; values convert to the input's\n"
    "element type) and writes OUT/<output>.npy for every output.\n";

constexpr const char* kInspectUsage =
    "Usage: tessarine models inspect DIR.mlmodelc\n"
    "\n"
    "Prints a compiled model's inputs and outputs and, for an ML program, its opset\n"
    "and how often each operation occurs.\n";

// Returns the status so that callers can report and leave in one statement. Requested help goes to
// standard output with status 0 instead.
int usageError(const char* usage, const std::string& message) {
    std::fprintf(stderr, "tessarine models: %s\n\n%s", message.c_str(), usage);
    return 2;
}

// Formats a shape, then its enumerated alternatives. A fixed 1, a flexible axis ranging from 1 to
// 512 and a fixed 80 give "[1, 1...512, 80]"; a negative upper bound leaves the end open, "[1,
// 1..., 80]". A negative axis without a range prints "?". Each enumerated shape is appended as " |
// [1, 100]".
std::string shapeText(const ml::FeatureDescription& f) {
    std::string s = "[";
    for (std::size_t k = 0; k < f.shape.size(); ++k) {
        if (k > 0) s += ", ";
        if (f.shape[k] >= 0) {
            s += std::to_string(f.shape[k]);
        } else if (k < f.shapeRange.size()) {
            s += std::to_string(f.shapeRange[k].first) + "..." +
                 (f.shapeRange[k].second >= 0 ? std::to_string(f.shapeRange[k].second) : std::string());
        } else {
            s += "?";
        }
    }
    s += "]";
    for (const auto& e : f.enumeratedShapes) {
        s += " | [";
        for (std::size_t k = 0; k < e.size(); ++k) s += (k > 0 ? ", " : "") + std::to_string(e[k]);
        s += "]";
    }
    return s;
}

void printFeatures(const char* title, const std::vector<ml::FeatureDescription>& features) {
    std::printf("%s:\n", title);
    for (const auto& f : features) {
        // The temporary strings live until the end of the full expression, so their c_str()
        // pointers hold for the whole printf call.
        std::printf("  %-20s %-8s %s%s\n", f.name.c_str(), std::string(ml::dataTypeName(f.dataType)).c_str(),
                    shapeText(f).c_str(), f.optional ? " (optional)" : "");
    }
}

}  // namespace

int runModelInspect(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        std::fputs(kInspectUsage, stdout);
        return 0;
    }
    // A leading dash is refused so that a mistyped option is not taken for a path; a folder named
    // that way can be given as `./-name`.
    if (arguments.size() != 1 || arguments[0].starts_with("-")) return usageError(kInspectUsage, "inspect takes one model directory");
    const fs::path dir = arguments[0];
    try {
        // This branch reads a summary and returns without going through Model::load; only other
        // models are loaded to be described.
        if (ml::mil::isMlProgram(dir)) {
            const ml::mil::MlProgramSummary s = ml::mil::inspectMlProgram(dir);
            std::printf("%s: ML program %s, function %s<%s>\n", dir.c_str(), s.version.c_str(), s.function.c_str(), s.opset.c_str());
            if (s.functions.size() > 1) {
                std::string all;
                for (const auto& f : s.functions) all += (all.empty() ? "" : ", ") + f;
                std::printf("Functions: %s\n", all.c_str());
            }
            printFeatures("Inputs", s.description.inputs);
            printFeatures("Outputs", s.description.outputs);
            // Sums occurrences, not distinct operations: 3 of one and 2 of another print as 5.
            int total = 0;
            for (const auto& [op, n] : s.operations) total += n;
            std::printf("Operations (%d):\n", total);
            for (const auto& [op, n] : s.operations) std::printf("  %-36s %d\n", op.c_str(), n);
            return 0;
        }
        const ml::ModelPtr model = ml::Model::load(dir);
        const ml::ModelDescription& d = model->modelDescription();
        std::printf("%s: Tessarine compiled model, kind %s\n", dir.c_str(), d.kind.c_str());
        printFeatures("Inputs", d.inputs);
        printFeatures("Outputs", d.outputs);
        return 0;
    } catch (...) {
        std::fprintf(stderr, "tessarine models inspect: %s\n", describe(std::current_exception()).c_str());
        return 1;
    }
}

int runModelRun(const std::vector<std::string>& arguments) {
    std::optional<fs::path> model, outputDir;
    std::map<std::string, fs::path> inputFiles;
    // 0 means the option was not given; the parser refuses values below 1, so 0 cannot come from
    // the user.
    int threads = 0;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kRunUsage, stdout);
            return 0;
        }
        if (a == "--input" || a == "--output-dir" || a == "--threads") {
            if (i + 1 >= arguments.size()) return usageError(kRunUsage, "missing value for " + a);
            // Consumes the next argument whatever it looks like, so a value may begin with a dash.
            const std::string& v = arguments[++i];
            if (a == "--output-dir") {
                outputDir = v;
            } else if (a == "--threads") {
                // from_chars stops at the first character it cannot use: "4x" yields 4 with `end`
                // on the x, which the end check refuses. Overflow shows up in `ec`.
                const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), threads);
                if (ec != std::errc() || end != v.data() + v.size() || threads < 1) return usageError(kRunUsage, "bad thread count '" + v + "'");
            } else {
                // Splits at the first '=', so "x=a=b.npy" names input x and file "a=b.npy";
                // "=f.npy" and "x=" are refused.
                const auto eq = v.find('=');
                if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) return usageError(kRunUsage, "--input needs NAME=FILE.npy, not '" + v + "'");
                // emplace keeps the earlier entry and reports false for a repeated name.
                if (!inputFiles.emplace(v.substr(0, eq), v.substr(eq + 1)).second) {
                    return usageError(kRunUsage, "input '" + v.substr(0, eq) + "' is given twice");
                }
            }
        } else if (!a.starts_with("-") && !model) {
            model = a;
        } else {
            return usageError(kRunUsage, "unexpected argument '" + a + "'");
        }
    }
    if (!model) return usageError(kRunUsage, "missing the model directory");
    if (!outputDir) return usageError(kRunUsage, "missing --output-dir");
    try {
        ml::ModelConfiguration config;
        config.threadCount = threads;
        const ml::ModelPtr loaded = ml::Model::load(*model, config);
        const ml::ModelDescription& d = loaded->modelDescription();
        // Names given by the user are checked before missing inputs, so a misspelt name is
        // reported as such, together with the valid ones.
        for (const auto& [name, file] : inputFiles) {
            if (!d.input(name)) {
                std::string names;
                for (const auto& f : d.inputs) names += (names.empty() ? "" : ", ") + f.name;
                throw ml::ModelError::predictionFailed("the model has no input '" + name + "' (its inputs: " + names + ")");
            }
        }
        ml::DictionaryFeatureProvider inputs;
        // Walks the model's inputs rather than the files: an absent optional input is left unset,
        // an absent required one ends the run.
        for (const auto& f : d.inputs) {
            auto it = inputFiles.find(f.name);
            if (it == inputFiles.end()) {
                if (f.optional) continue;
                throw ml::ModelError::predictionFailed("input '" + f.name + "' needs --input " + f.name + "=FILE.npy");
            }
            inputs.set(f.name, readNpy(it->second, f.dataType));
        }
        const auto outputs = loaded->prediction(inputs);
        // Created only now, so a failed load, read or prediction leaves no new folder behind.
        fs::create_directories(*outputDir);
        for (const auto& [name, value] : outputs->values()) {
            // Outputs that are not arrays have no .npy form and are skipped without a message.
            if (!value.multiArrayValue()) continue;
            const fs::path file = *outputDir / (name + ".npy");
            writeNpy(file, *value.multiArrayValue());
            std::printf("%s\n", file.c_str());
        }
        return 0;
    } catch (...) {
        std::fprintf(stderr, "tessarine models run: %s\n", describe(std::current_exception()).c_str());
        return 1;
    }
}

}  // namespace tessarine::cli
