#include "testing/MilProgramFiles.h"

#include <cstring>
#include <fstream>

#include "runtime/DataType.h"
#include "runtime/mil/BlobStorage.h"

namespace tessarine::ml::testing {

namespace {

template <class T> void put(std::vector<std::uint8_t>& out, std::size_t offset, T value) {
    std::memcpy(out.data() + offset, &value, sizeof value);
}

}  // namespace

std::uint64_t BlobFileBuilder::add(mil::DType type, const std::vector<std::uint8_t>& bytes, std::uint64_t paddingBits) {
    const std::uint64_t metadata = file_.size();
    file_.resize(metadata + 64, 0);
    const std::uint64_t data = file_.size();
    put<std::uint32_t>(file_, metadata, 0xDEADBEEFu);
    put<std::uint32_t>(file_, metadata + 4, mil::blobDataTypeCode(type));
    put<std::uint64_t>(file_, metadata + 8, bytes.size());
    put<std::uint64_t>(file_, metadata + 16, data);
    put<std::uint64_t>(file_, metadata + 24, paddingBits);
    file_.insert(file_.end(), bytes.begin(), bytes.end());
    file_.resize((file_.size() + 63) / 64 * 64, 0);
    ++count_;
    put<std::uint32_t>(file_, 0, count_);
    put<std::uint32_t>(file_, 4, 2u);
    return metadata;
}

std::uint64_t BlobFileBuilder::addFloats(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return add(mil::DType::fp32, bytes);
}

std::uint64_t BlobFileBuilder::addHalfs(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t h = floatToHalf(values[i]);
        std::memcpy(bytes.data() + 2 * i, &h, 2);
    }
    return add(mil::DType::fp16, bytes);
}

std::uint64_t BlobFileBuilder::addInt8(const std::vector<std::int8_t>& values) {
    std::vector<std::uint8_t> bytes(values.size());
    std::memcpy(bytes.data(), values.data(), values.size());
    return add(mil::DType::int8, bytes);
}

std::uint64_t BlobFileBuilder::addPacked(mil::DType type, const std::vector<int>& values) {
    const int bits = mil::dtypeBits(type);
    std::vector<std::uint8_t> bytes((values.size() * static_cast<std::size_t>(bits) + 7) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint32_t v = static_cast<std::uint32_t>(values[i]) & ((1u << bits) - 1u);
        const std::size_t start = i * static_cast<std::size_t>(bits);
        bytes[start / 8] |= static_cast<std::uint8_t>(v << (start % 8));
        if (start % 8 + static_cast<std::size_t>(bits) > 8) bytes[start / 8 + 1] |= static_cast<std::uint8_t>(v >> (8 - start % 8));
    }
    return add(type, bytes, bytes.size() * 8 - values.size() * static_cast<std::size_t>(bits));
}

void BlobFileBuilder::patch(std::size_t offset, const std::vector<std::uint8_t>& bytes) {
    if (file_.size() < offset + bytes.size()) file_.resize(offset + bytes.size(), 0);
    std::memcpy(file_.data() + offset, bytes.data(), bytes.size());
}

void BlobFileBuilder::write(const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));
}

void writeMlProgram(const std::filesystem::path& directory, const std::string& program, const std::string& metadata,
                    const BlobFileBuilder* weights) {
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "model.mil", std::ios::trunc) << program;
    std::ofstream(directory / "coremldata.bin", std::ios::trunc) << "";
    if (!metadata.empty()) std::ofstream(directory / "metadata.json", std::ios::trunc) << metadata;
    if (weights != nullptr) weights->write(directory / "weights" / "weight.bin");
}

std::string blobFile(std::uint64_t offset) {
    return "BLOBFILE(path = tensor<string, []>(\"@model_path/weights/weight.bin\"), offset = tensor<uint64, []>(" +
           std::to_string(offset) + "))";
}

}  // namespace tessarine::ml::testing
