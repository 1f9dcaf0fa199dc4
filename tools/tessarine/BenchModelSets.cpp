/*
 * Writes the random-weight networks that the benchmark loads, first in the engine's native format
 * and then, through an external Python script, as ML programs. ensure() must run before
 * ensureMlPrograms(), which links the script's source folder to the native sets. Both paths build
 * under a `.partial` name and rename at the end, so the existence of the final folder alone
 * decides whether a set is reused. No set name carries the size, so one folder serves one value of
 * `small`.
 */
#include "BenchModelSets.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/RandomModels.h"

extern char** environ;

namespace tessarine::cli {

namespace {

namespace fs = std::filesystem;
using ml::TensorType;
using namespace ml::testing;

struct Sizes {
    std::int64_t nMels;
    EncoderSize encoder;
    DecoderSize decoder;
    JointSize joint;
};

// The full size takes the default member values of the size structs. In the small set the parts
// still have to fit together: the encoder's outputDim 1024 is the joint's encoderDim, and the
// decoder's hidden 640 is its decoderDim. The vocabulary shrinks to 20 while the blank id stays
// 8192.
Sizes sizesFor(bool small) {
    if (!small) return {128, EncoderSize{}, DecoderSize{}, JointSize{}};
    // The decoder and joint keep the widths the recognition pipeline expects.
    return {16,
            EncoderSize{.nMels = 16, .channels = 8, .dModel = 32, .layers = 1, .heads = 4, .ffn = 64, .kernel = 5,
                        .outputDim = 1024},
            DecoderSize{.vocab = 20, .blankId = 8192, .hidden = 640, .layers = 2},
            JointSize{.encoderDim = 1024, .decoderDim = 640, .jointDim = 32, .vocab = 20, .blankId = 8192}};
}

// Works on a copy, so one set of dimensions can be written as int8, int4 and unchanged in turn.
template <class Size>
Size stored(Size size, TensorType type) {
    size.storage = type;
    return size;
}

/// Runs `write` into folder.partial, then renames it to `folder`.
template <class Write>
void writeOnce(const fs::path& folder, Write write) {
    // Contents are not compared with the requested sizes; to regenerate a set, delete its folder.
    if (fs::exists(folder)) return;
    std::fprintf(stderr, "tessarine bench: writing random models to %s\n", folder.c_str());
    fs::path partial = folder;
    // `+=` extends the last path component (`float32` becomes `float32.partial`), which keeps the
    // folder a sibling, so the final rename stays within one parent.
    partial += ".partial";
    // An interrupted run, or an exception from `write`, leaves this folder behind; its files must
    // not mix with the new ones.
    fs::remove_all(partial);
    fs::create_directories(partial);
    write(partial);
    fs::rename(partial, folder);
}

/// The ML-program writer: $TESSARINE_MLPROGRAM_WRITER, else the source tree's.
fs::path writerScript() {
    // An empty variable counts as unset.
    if (const char* env = std::getenv("TESSARINE_MLPROGRAM_WRITER"); env != nullptr && *env != '\0') return env;
    return fs::path(TESSARINE_SOURCE_DIR) / "tools" / "model" / "write_mlprogram.py";
}

/// Runs `arguments` (argv[0] is the program) and returns its exit status.
int runProcess(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    // posix_spawn wants mutable char pointers. They point into `copy`, which must neither change
    // nor go away before the spawn.
    std::vector<std::string> copy = arguments;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Lines already buffered go out before the child writes, which keeps the order right when both
    // streams reach one terminal.
    std::fflush(stdout);
    // The writer's progress goes to our standard error, so figures stay alone on stdout.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = -1;
    // No PATH search happens here, so argv[0] has to be a path. The error comes back as the return
    // value, not in errno.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal gives -1, like a failed spawn, so callers need only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

BenchModelSets::BenchModelSets(fs::path folder, bool small) : folder_(std::move(folder)), small_(small) {}

std::int64_t BenchModelSets::melBins() const noexcept { return sizesFor(small_).nMels; }
std::int64_t BenchModelSets::encoderWidth() const noexcept { return sizesFor(small_).encoder.outputDim; }
ml::testing::EncoderSize BenchModelSets::encoderSize() const noexcept { return sizesFor(small_).encoder; }
std::int64_t BenchModelSets::decoderWidth() const noexcept { return sizesFor(small_).decoder.hidden; }

void BenchModelSets::ensure(bool float32) const {
    const Sizes s = sizesFor(small_);
    writeOnce(quantisedSet(), [&](const fs::path& dir) {
        writeRandomPreprocessor(dir / "Preprocessor.mlmodelc", s.nMels);
        writeRandomEncoder(dir / "Encoder.mlmodelc", stored(s.encoder, TensorType::int8));
        writeRandomEncoder(dir / "EncoderInt4.mlmodelc", stored(s.encoder, TensorType::int4));
        writeRandomDecoder(dir / "Decoder.mlmodelc", stored(s.decoder, TensorType::int8));
        writeRandomJoint(dir / "JointDecisionv3.mlmodelc", stored(s.joint, TensorType::int8));
        nlohmann::json pieces = nlohmann::json::array();
        // Gives one piece per token, "▁w0" to "▁w19" for the small set; the blank gets none.
        // U+2581 is the SentencePiece mark for the start of a word.
        for (std::int64_t i = 0; i < s.decoder.vocab; ++i) pieces.push_back("\u2581w" + std::to_string(i));
        std::ofstream(dir / "corvel_vocab.json") << pieces.dump();
    });
    if (!float32) return;
    writeOnce(float32Set(), [&](const fs::path& dir) {
        writeRandomEncoder(dir / "Encoder.mlmodelc", s.encoder);
        writeRandomDecoder(dir / "Decoder.mlmodelc", s.decoder);
        writeRandomJoint(dir / "JointDecisionv3.mlmodelc", s.joint);
    });
}

// Works through the precisions in order and stops at the first failure; sets finished before it
// stay usable. Existing sets are skipped before the script is looked for, so a complete folder
// needs no script.
bool BenchModelSets::ensureMlPrograms(const std::vector<std::string>& precisions) const {
    const fs::path script = writerScript();
    for (const std::string& precision : precisions) {
        const fs::path out = mlProgramSet(precision);
        if (fs::exists(out)) continue;
        if (!fs::exists(script)) {
            std::fprintf(stderr, "tessarine bench: %s not found (set TESSARINE_MLPROGRAM_WRITER); ML-program figures skipped\n",
                         script.c_str());
            return false;
        }
        // The writer converts every network of its source folder: give it exactly
        // the ones this set needs (the preprocessor fixes the encoder's input length).
        const fs::path source = folder_ / ("mlprogram-source-" + precision);
        fs::remove_all(source);
        fs::create_directories(source);
        // Link targets must be absolute: a relative one would be resolved from the folder holding
        // the link, not from the working directory.
        const fs::path from = fs::absolute(precision == "float16" ? float32Set() : quantisedSet());
        // Comes from the 8-bit set for every precision, because the float32 set has no
        // preprocessor.
        fs::create_directory_symlink(fs::absolute(quantisedSet()) / "Preprocessor.mlmodelc", source / "Preprocessor.mlmodelc");
        std::vector<std::string> names = {"Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
        std::vector<std::string> arguments = {"/usr/bin/python3", script.string(), "from-native", source.string()};
        if (precision == "int4") {
            names = {"EncoderInt4.mlmodelc"};
            arguments.insert(arguments.end(), {"", "--compression", "int4_block", "--opset", "ios18"});
        } else {
            arguments.insert(arguments.end(), {"", "--compression", precision == "int8" ? "int8" : "none"});
        }
        for (const std::string& name : names) fs::create_directory_symlink(from / name, source / name);
        fs::path partial = out;
        partial += ".partial";
        fs::remove_all(partial);
        // Fills the slot kept after the source folder: 0 python3, 1 script, 2 from-native, 3
        // source, 4 output. Inserting an argument before it would shift this index.
        arguments[4] = partial.string();
        arguments.insert(arguments.end(), {"--networks", precision == "int4" ? "encoder" : "encoder,decoder,joint"});
        std::fprintf(stderr, "tessarine bench: writing the %s ML programs to %s\n", precision.c_str(), out.c_str());
        const int status = runProcess(arguments);
        // Removes the links themselves, not the networks they point to.
        fs::remove_all(source);
        if (status != 0) {
            std::fprintf(stderr, "tessarine bench: the ML-program writer failed (status %d); ML-program figures skipped\n", status);
            fs::remove_all(partial);
            return false;
        }
        fs::rename(partial, out);
    }
    return true;
}

}  // namespace tessarine::cli
