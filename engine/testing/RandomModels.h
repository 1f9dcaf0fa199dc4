#pragma once

#include <cstdint>
#include <filesystem>

#include "runtime/ModelWeights.h"

namespace tessarine::ml::testing {

/// Writes compiled models of the built-in kinds with random weights (fixed seed)
/// and the usual feature declarations, for tests and benchmarks that need sizes
/// the golden fixtures do not have. `storage` is the type of the weight matrices
/// (float32, int8 or int4, quantised from the same random values as the exporter
/// does it); everything else is float32. The defaults are the full-size widths.
struct EncoderSize {
    std::int64_t nMels = 128, channels = 256, dModel = 1024, layers = 24, heads = 8, ffn = 4096, kernel = 9,
                 outputDim = 1024;
    TensorType storage = TensorType::float32;
};
struct DecoderSize {
    std::int64_t vocab = 8192, blankId = 8192, hidden = 640, layers = 2;
    TensorType storage = TensorType::float32;
};
struct JointSize {
    std::int64_t encoderDim = 1024, decoderDim = 640, jointDim = 640, vocab = 8192, blankId = 8192, topK = 0;
    TensorType storage = TensorType::float32;
};

void writeRandomPreprocessor(const std::filesystem::path& directory, std::int64_t nMels = 128);
void writeRandomEncoder(const std::filesystem::path& directory, const EncoderSize& size);
void writeRandomDecoder(const std::filesystem::path& directory, const DecoderSize& size);
void writeRandomJoint(const std::filesystem::path& directory, const JointSize& size);

}  // namespace tessarine::ml::testing
