#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/ModelDescription.h"
#include "runtime/ModelKind.h"
#include "runtime/ModelWeights.h"

namespace tessarine::ml {

/// File names inside a compiled-model directory (docs/model-format.md).
inline constexpr const char* kDescriptionFileName = "model.json";
inline constexpr const char* kWeightFileName = "coremldata.bin";
inline constexpr const char* kFormatName = "tessarine-compiled-model";
inline constexpr int kFormatVersion = 1;
/// The weight file starts with this 8-byte magic, zero-padded to 64 bytes.
inline constexpr char kWeightMagic[8] = {'T', 'S', 'R', 'W', 'G', 'T', '0', '1'};
inline constexpr std::size_t kWeightHeaderBytes = 64;
inline constexpr std::size_t kTensorAlignment = 64;

/// Reads and validates a compiled-model directory: the description, the weight
/// file (memory-mapped read-only) and its tensor table. Throws
/// ModelError(loadFailed) naming the file and the problem. Does not look up the kind.
ModelSpec readCompiledModel(const std::filesystem::path& directory);

/// One tensor to write.
struct TensorData {
    std::string name;
    TensorType type = TensorType::float32;
    std::vector<std::int64_t> shape;
    std::vector<std::byte> bytes;

    template <class T> static TensorData from(std::string name, TensorType type, std::vector<std::int64_t> shape,
                                              const std::vector<T>& values) {
        TensorData t{std::move(name), type, std::move(shape), {}};
        const auto* begin = reinterpret_cast<const std::byte*>(values.data());
        t.bytes.assign(begin, begin + values.size() * sizeof(T));
        return t;
    }
};

/// Writes a compiled-model directory (created if needed; existing files replaced).
/// Used by tools and tests; the exporter in tools/ writes the same format.
void writeCompiledModel(const std::filesystem::path& directory, const ModelDescription& description,
                        const nlohmann::json& hyperParameters, const std::vector<TensorData>& tensors);

/// The JSON form of a feature description, as stored in model.json.
nlohmann::json featureDescriptionToJson(const FeatureDescription& feature);

}  // namespace tessarine::ml
