#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::ml {

/// Storage type of a weight tensor in `coremldata.bin`.
enum class TensorType { float32, float16, bfloat16, int8, uint8, int32, int4 };

/// "float32", "float16", "bfloat16", "int8", "uint8", "int32", "int4".
std::string_view tensorTypeName(TensorType type) noexcept;
std::optional<TensorType> tensorTypeFromName(std::string_view name) noexcept;
/// Bytes needed for `count` elements (int4 packs two elements per byte, low nibble first).
std::size_t tensorByteSize(TensorType type, std::int64_t count) noexcept;

/// One weight tensor: read-only memory inside the mapped weight file.
struct Tensor {
    std::string name;
    TensorType type = TensorType::float32;
    std::vector<std::int64_t> shape;
    const std::byte* data = nullptr;
    std::size_t bytes = 0;

    std::int64_t count() const noexcept;
    /// The elements as T (float, std::int8_t, ...); the caller picks T to match `type`.
    template <class T> std::span<const T> as() const noexcept {
        return {reinterpret_cast<const T*>(data), bytes / sizeof(T)};
    }
};

/// The tensors of one compiled model, backed by a read-only memory map of its
/// `coremldata.bin` that stays mapped while any copy of this object lives.
///
/// Thread safety: immutable after loading; share freely between threads.
class ModelWeights {
public:
    ModelWeights() = default;
    ModelWeights(std::filesystem::path file, std::shared_ptr<const void> mapping, std::map<std::string, Tensor, std::less<>> tensors)
        : file_(std::move(file)), mapping_(std::move(mapping)), tensors_(std::move(tensors)) {}

    /// The tensor called `name`; throws ModelError(loadFailed) naming the weight
    /// file when it is absent.
    const Tensor& tensor(std::string_view name) const;
    /// The tensor called `name` after checking its type and shape; throws
    /// ModelError(loadFailed) naming the file, the tensor and the mismatch.
    const Tensor& tensor(std::string_view name, TensorType type, std::span<const std::int64_t> shape) const;
    const Tensor* find(std::string_view name) const noexcept;
    bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

    const std::map<std::string, Tensor, std::less<>>& tensors() const noexcept { return tensors_; }

    /// Tells the system that the whole pages inside `tensor` are not needed any
    /// more (a kernel that copied them into its own layout calls this), so they
    /// stop counting towards the process's memory. Reading the tensor later still
    /// works: the pages come back from the file.
    void releasePages(const Tensor& tensor) const noexcept;
    /// releasePages for every tensor: for a kind that keeps nothing it reads
    /// from the file. The page cache may map whole multi-page blocks of the file
    /// on one read, so a few small tensors read late can otherwise keep many
    /// megabytes of the file resident.
    void releaseAllPages() const noexcept;
    const std::filesystem::path& file() const noexcept { return file_; }

private:
    std::filesystem::path file_;
    std::shared_ptr<const void> mapping_;
    std::map<std::string, Tensor, std::less<>> tensors_;
};

}  // namespace tessarine::ml
