#include "BenchModelSets.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/RandomModels.h"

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

Sizes sizesFor(bool small) {
    if (!small) return {128, EncoderSize{}, DecoderSize{}, JointSize{}};
    // The decoder and joint keep the widths the recognition pipeline expects.
    return {16,
            EncoderSize{.nMels = 16, .channels = 8, .dModel = 32, .layers = 1, .heads = 4, .ffn = 64, .kernel = 5,
                        .outputDim = 1024},
            DecoderSize{.vocab = 20, .blankId = 8192, .hidden = 640, .layers = 2},
            JointSize{.encoderDim = 1024, .decoderDim = 640, .jointDim = 32, .vocab = 20, .blankId = 8192}};
}

template <class Size>
Size stored(Size size, TensorType type) {
    size.storage = type;
    return size;
}

/// Runs `write` into folder.partial, then renames it to `folder`.
template <class Write>
void writeOnce(const fs::path& folder, Write write) {
    if (fs::exists(folder)) return;
    std::fprintf(stderr, "tessarine bench: writing random models to %s\n", folder.c_str());
    fs::path partial = folder;
    partial += ".partial";
    fs::remove_all(partial);
    fs::create_directories(partial);
    write(partial);
    fs::rename(partial, folder);
}

}  // namespace

BenchModelSets::BenchModelSets(fs::path folder, bool small) : folder_(std::move(folder)), small_(small) {}

std::int64_t BenchModelSets::melBins() const noexcept { return sizesFor(small_).nMels; }
std::int64_t BenchModelSets::encoderWidth() const noexcept { return sizesFor(small_).encoder.outputDim; }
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

}  // namespace tessarine::cli
