#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "runtime/mil/MilType.h"

namespace tessarine::ml::mil {

/// The element type codes of the weight file (`blob_metadata.mil_dtype`).
std::optional<DType> blobDataType(std::uint32_t code) noexcept;
std::uint32_t blobDataTypeCode(DType type) noexcept;  // 0 when the type has no code

/// Bytes that `count` elements of `type` take in the weight file: sub-byte types
/// are packed, the last byte padded.
std::uint64_t blobByteSize(DType type, std::uint64_t count) noexcept;

/// One blob's data inside the mapped weight file.
struct BlobData {
    DType type = DType::fp32;
    const std::byte* data = nullptr;
    std::uint64_t bytes = 0;
    std::uint64_t elements = 0;  // sub-byte types: bytes · 8 minus the padding bits, over the element width
};

/// The weight file of an ML program (`weights/weight.bin`), in the storage
/// format of the conversion tools (version 2):
///
///     header (64 bytes): uint32 count, uint32 version = 2, 56 reserved bytes
///     per blob, each record 64-byte aligned:
///       metadata (64 bytes): uint32 sentinel 0xDEADBEEF, uint32 data type,
///                            uint64 size in bytes, uint64 data offset,
///                            uint64 padding bits, 4 × uint64 reserved
///       data at the data offset
///
/// The program refers to a blob by the offset of its metadata. Opening maps the
/// file read-only and walks the `count` records the header announces; reading a
/// blob checks its sentinel, type and size against what the program declares.
/// Every problem is a ModelError(loadFailed) naming the file and the offset.
///
/// Thread safety: immutable after opening; share freely.
class BlobFile {
public:
    static std::shared_ptr<const BlobFile> open(const std::filesystem::path& file);

    /// The blob whose metadata is at `offset`, which must hold `count` elements
    /// of `type` (as the program declares them).
    BlobData read(std::uint64_t offset, DType type, std::uint64_t count) const;

    const std::filesystem::path& path() const noexcept { return path_; }

    /// Tells the system that the mapped pages are not needed now (the kernels
    /// copied what they use into their own layouts): they stop counting towards
    /// the process's memory and come back from the file if read again.
    void releasePages() const noexcept;
    std::uint64_t size() const noexcept { return size_; }
    std::uint32_t blobCount() const noexcept { return count_; }

    BlobFile(std::filesystem::path path, std::shared_ptr<const void> mapping, std::uint64_t size);

private:
    struct Metadata {
        std::uint32_t sentinel, dataType;
        std::uint64_t sizeInBytes, offset, paddingBits;
    };
    Metadata metadata(std::uint64_t offset) const;
    void validate();

    std::filesystem::path path_;
    std::shared_ptr<const void> mapping_;
    const std::byte* base_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace tessarine::ml::mil
