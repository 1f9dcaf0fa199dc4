/*
 * Maps a weight file read-only and hands out pointers to the blobs inside it, after checking the
 * records that describe them. `open` maps the file and has `validate` walk the announced records;
 * `read` later looks up one record by its metadata offset and compares it with the type and count
 * the caller expects. Both go through `metadata`, which does the bounds checks before any data
 * pointer is formed. The data is not copied, so a blob's pointer is good only while the mapping
 * lives.
 */
#include "runtime/mil/BlobStorage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "runtime/ModelError.h"
#include "shared/Error.h"

namespace tessarine::ml::mil {

namespace {

constexpr std::uint64_t kHeaderBytes = 64;
constexpr std::uint64_t kMetadataBytes = 64;
constexpr std::uint64_t kAlignment = 64;
constexpr std::uint32_t kSentinel = 0xDEADBEEFu;
constexpr std::uint32_t kVersion = 2;

struct Code {
    std::uint32_t code;
    DType type;
};
// One table serves both directions of lookup, so a type added here is known to both. No entry uses
// code 0, which leaves it free to mean "no code".
constexpr std::array<Code, 17> kCodes = {{
    {1, DType::fp16},   {2, DType::fp32},      {3, DType::uint8},    {4, DType::int8},   {5, DType::bf16},
    {6, DType::int16},  {7, DType::uint16},    {8, DType::int4},     {9, DType::uint1},  {10, DType::uint2},
    {11, DType::uint4}, {12, DType::uint3},    {13, DType::uint6},   {14, DType::int32}, {15, DType::uint32},
    {16, DType::fp8e4m3fn}, {17, DType::fp8e5m2},
}};

// Copying the bytes avoids the alignment and aliasing rules a pointer cast would have to meet. The
// range is not checked here: callers must have shown that `offset + sizeof(T)` lies inside the
// mapping.
template <class T> T readAt(const std::byte* base, std::uint64_t offset) {
    T value;
    std::memcpy(&value, base + offset, sizeof value);  // little-endian file on a little-endian host
    return value;
}

std::string hex(std::uint64_t v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(v));
    return buffer;
}

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& problem) {
    throw ModelError::loadFailed(file, problem);
}

}  // namespace

std::optional<DType> blobDataType(std::uint32_t code) noexcept {
    for (const Code& c : kCodes) {
        if (c.code == code) return c.type;
    }
    return std::nullopt;
}

std::uint32_t blobDataTypeCode(DType type) noexcept {
    for (const Code& c : kCodes) {
        if (c.type == type) return c.code;
    }
    return 0;
}

// Sub-byte sizes round up to whole bytes: 5 int4 elements are 20 bits, (20 + 7) / 8 = 3 bytes.
std::uint64_t blobByteSize(DType type, std::uint64_t count) noexcept {
    const auto bits = static_cast<std::uint64_t>(dtypeBits(type));
    if (bits >= 8) return count * (bits / 8);
    return (count * bits + 7) / 8;
}

std::shared_ptr<const BlobFile> BlobFile::open(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because later library calls may overwrite errno.
        const int err = errno;
        if (err == ENOENT) fail(file, "file is missing");
        fail(file, "cannot be opened: " + SystemError::fromErrno(err).description());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail(file, "cannot be examined: " + SystemError::fromErrno(err).description());
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Must come before mapping: mmap refuses a length of 0, and `validate` reads the header fields
    // without a bounds check of its own.
    if (size < kHeaderBytes) {
        ::close(fd);
        fail(file, "is truncated: " + std::to_string(size) + " bytes, shorter than its 64-byte header");
    }
    // The mapping outlives the descriptor, so the file can be closed right after this whether or
    // not mapping worked; errno is saved in between because close may change it.
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    const int err = errno;
    ::close(fd);
    if (base == MAP_FAILED) fail(file, "cannot be mapped: " + SystemError::fromErrno(err).description());
    // munmap needs the length, hence the captured size. Ownership is taken before `validate` runs,
    // so a file it rejects is unmapped as the exception unwinds.
    std::shared_ptr<const void> mapping(base, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    auto blobs = std::make_shared<BlobFile>(file, std::move(mapping), size);
    blobs->validate();
    return blobs;
}

// `base_` is read from the member `mapping_`, not from the parameter, which has been moved from by
// then. This relies on `mapping_` being declared before `base_`.
BlobFile::BlobFile(std::filesystem::path path, std::shared_ptr<const void> mapping, std::uint64_t size)
    : path_(std::move(path)),
      mapping_(std::move(mapping)),
      base_(static_cast<const std::byte*>(mapping_.get())),
      size_(size) {}

BlobFile::Metadata BlobFile::metadata(std::uint64_t offset) const {
    // Written as a subtraction after the first test, since `offset + 64` could wrap around for a
    // huge offset and pass.
    if (offset > size_ || size_ - offset < kMetadataBytes) {
        fail(path_, "blob metadata at offset " + std::to_string(offset) + " lies past the end of the file (" +
                        std::to_string(size_) + " bytes)");
    }
    Metadata m{};
    m.sentinel = readAt<std::uint32_t>(base_, offset);
    m.dataType = readAt<std::uint32_t>(base_, offset + 4);
    m.sizeInBytes = readAt<std::uint64_t>(base_, offset + 8);
    m.offset = readAt<std::uint64_t>(base_, offset + 16);
    m.paddingBits = readAt<std::uint64_t>(base_, offset + 24);
    if (m.sentinel != kSentinel) {
        fail(path_, "blob metadata at offset " + std::to_string(offset) + " has sentinel " + hex(m.sentinel) +
                        ", expected 0xdeadbeef");
    }
    const auto type = blobDataType(m.dataType);
    if (!type) fail(path_, "blob at offset " + std::to_string(offset) + " has unknown data type " + std::to_string(m.dataType));
    // The same wrap-free form for the data range; the sums further down rely on it having passed.
    if (m.offset > size_ || m.sizeInBytes > size_ - m.offset) {
        fail(path_, "blob at offset " + std::to_string(offset) + " needs bytes " + std::to_string(m.offset) + "..." +
                        std::to_string(m.offset + m.sizeInBytes) + " but the file has " + std::to_string(size_));
    }
    // Data may lie before or after its record but not across it. For a record at 128, which ends
    // at 192, data at 64...128 passes while 100...140 is refused.
    if (m.offset < offset + kMetadataBytes && m.offset + m.sizeInBytes > offset) {
        fail(path_, "blob at offset " + std::to_string(offset) + " has its data inside its own metadata");
    }
    // The padding field was a reserved (uninitialised) one before sub-byte types
    // existed, so it only means something for them.
    if (dtypeBits(*type) < 8 && m.paddingBits >= 8) {
        fail(path_, "blob at offset " + std::to_string(offset) + " declares " + std::to_string(m.paddingBits) +
                        " padding bits");
    }
    return m;
}

// Walks the announced records once, so a damaged file is refused on opening and not at the first
// read. The count limit cannot underflow because `open` requires at least 64 bytes; a file of 192
// bytes may announce at most (192 − 64) / 64 = 2 blobs.
void BlobFile::validate() {
    count_ = readAt<std::uint32_t>(base_, 0);
    const auto version = readAt<std::uint32_t>(base_, 4);
    if (version != kVersion) {
        fail(path_, "has storage version " + std::to_string(version) + ", this build reads version 2");
    }
    // Each record takes at least 64 bytes of metadata; a count the file cannot
    // hold is refused before walking it.
    if (count_ > (size_ - kHeaderBytes) / kMetadataBytes) {
        fail(path_, "announces " + std::to_string(count_) + " blobs, more than its " + std::to_string(size_) +
                        " bytes can hold");
    }
    std::uint64_t offset = kHeaderBytes;
    for (std::uint32_t i = 0; i < count_; ++i) {
        const Metadata m = metadata(offset);
        std::uint64_t end = m.offset + m.sizeInBytes;
        // The next record starts at the first multiple of 64 at or after the end of this data:
        // data ending at 130 puts it at 192, data ending at 128 leaves it at 128.
        end = (end + kAlignment - 1) / kAlignment * kAlignment;
        // The walk must move forward. Data stored ahead of its own record would otherwise send it
        // back over records already seen.
        if (end <= offset) fail(path_, "blob " + std::to_string(i) + " at offset " + std::to_string(offset) + " is out of order");
        offset = end;
    }
}

// The address range stays mapped, so pointers already handed out remain usable. The result is
// ignored because a refusal changes nothing but memory use.
void BlobFile::releasePages() const noexcept {
    ::madvise(const_cast<std::byte*>(base_), static_cast<std::size_t>(size_), MADV_DONTNEED);
}

BlobData BlobFile::read(std::uint64_t offset, DType type, std::uint64_t count) const {
    const Metadata m = metadata(offset);
    // Dereferenced without a test because `metadata` has already refused codes without a type.
    const DType stored = *blobDataType(m.dataType);
    if (stored != type) {
        fail(path_, "blob at offset " + std::to_string(offset) + " holds " + std::string(dtypeName(stored)) +
                        ", the program declares " + std::string(dtypeName(type)));
    }
    const std::uint64_t bits = static_cast<std::uint64_t>(dtypeBits(type));
    const std::uint64_t expected = blobByteSize(type, count);
    if (m.sizeInBytes != expected) {
        fail(path_, "blob at offset " + std::to_string(offset) + " has " + std::to_string(m.sizeInBytes) +
                        " bytes, the program's " + std::to_string(count) + " " + std::string(dtypeName(type)) +
                        " elements need " + std::to_string(expected));
    }
    // The byte size alone cannot tell 5 int4 elements from 6, as both take 3 bytes. The padding
    // decides: 24 − 4 = 20 bits is 5 elements, 24 − 0 is 6.
    if (bits < 8 && m.sizeInBytes * 8 - m.paddingBits != count * bits) {
        fail(path_, "blob at offset " + std::to_string(offset) + " declares " + std::to_string(m.paddingBits) +
                        " padding bits, which does not fit " + std::to_string(count) + " elements");
    }
    BlobData blob;
    blob.type = type;
    // Points into the mapping and owns nothing, so the caller has to keep this BlobFile alive
    // while using it.
    blob.data = base_ + m.offset;
    blob.bytes = m.sizeInBytes;
    blob.elements = count;
    return blob;
}

}  // namespace tessarine::ml::mil
