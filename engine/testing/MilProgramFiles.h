#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/mil/MilType.h"

namespace tessarine::ml::testing {

/// Builds a weight file in the ML-program blob storage layout (version 2):
/// header, then per blob its 64-byte metadata and data, each 64-byte aligned.
class BlobFileBuilder {
public:
    /// Adds a blob and returns the offset of its metadata (what BLOBFILE names).
    /// `bytes` are stored as given; `paddingBits` only matters for sub-byte types.
    std::uint64_t add(mil::DType type, const std::vector<std::uint8_t>& bytes, std::uint64_t paddingBits = 0);
    std::uint64_t addFloats(const std::vector<float>& values);
    std::uint64_t addHalfs(const std::vector<float>& values);
    std::uint64_t addInt8(const std::vector<std::int8_t>& values);
    /// Packs `values` at `bits` each, least significant bits first.
    std::uint64_t addPacked(mil::DType type, const std::vector<int>& values);

    const std::vector<std::uint8_t>& bytes() const noexcept { return file_; }
    /// Overrides a byte (to make broken files).
    void patch(std::size_t offset, const std::vector<std::uint8_t>& bytes);
    void write(const std::filesystem::path& file) const;

private:
    std::vector<std::uint8_t> file_ = std::vector<std::uint8_t>(64, 0);
    std::uint32_t count_ = 0;
};

/// Writes a compiled ML-program directory: `model.mil` with `program`, an empty
/// `coremldata.bin`, `metadata.json` when `metadata` is not empty, and
/// `weights/weight.bin` when `weights` has blobs.
void writeMlProgram(const std::filesystem::path& directory, const std::string& program,
                    const std::string& metadata = {}, const BlobFileBuilder* weights = nullptr);

/// `tensor<string, []>("@model_path/weights/weight.bin")`-style BLOBFILE text for
/// the iOS 15-17 literal style.
std::string blobFile(std::uint64_t offset);

}  // namespace tessarine::ml::testing
