/*
 * Looks up weight tensors by name, checks them against what a kernel expects, and gives their file
 * pages back to the system. The checked lookup builds on the plain one, which builds on find, so
 * failures name the weight file. Tensors point into the shared mapping and own no memory, hence a
 * pointer taken from one is good only while some copy of the weights lives.
 */
#include "runtime/ModelWeights.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "runtime/ModelError.h"
#include "runtime/MultiArray.h"

namespace tessarine::ml {

namespace {
// Name parsing searches this list, so a new enumerator must be added here as well as to
// tensorTypeName, or its name will not be recognised.
constexpr TensorType kAllTensorTypes[] = {TensorType::float32, TensorType::float16, TensorType::bfloat16,
                                          TensorType::int8,    TensorType::uint8,   TensorType::int32,
                                          TensorType::int4};
}

std::string_view tensorTypeName(TensorType type) noexcept {
    switch (type) {
        case TensorType::float32: return "float32";
        case TensorType::float16: return "float16";
        case TensorType::bfloat16: return "bfloat16";
        case TensorType::int8: return "int8";
        case TensorType::uint8: return "uint8";
        case TensorType::int32: return "int32";
        case TensorType::int4: return "int4";
    }
    return "unknown";
}

std::optional<TensorType> tensorTypeFromName(std::string_view name) noexcept {
    for (TensorType t : kAllTensorTypes) {
        if (tensorTypeName(t) == name) return t;
    }
    return std::nullopt;
}

std::size_t tensorByteSize(TensorType type, std::int64_t count) noexcept {
    const auto n = static_cast<std::size_t>(count);
    switch (type) {
        case TensorType::float32:
        case TensorType::int32: return n * 4;
        case TensorType::float16:
        case TensorType::bfloat16: return n * 2;
        case TensorType::int8:
        case TensorType::uint8: return n;
        // Rounds up so that an odd last element gets its own byte: 5 elements take 3 bytes.
        case TensorType::int4: return (n + 1) / 2;
    }
    return n;
}

std::int64_t Tensor::count() const noexcept {
    // Starting from 1 makes a tensor without dimensions count as one element, while a zero
    // dimension gives 0.
    std::int64_t n = 1;
    for (std::int64_t d : shape) n *= d;
    return n;
}

const Tensor* ModelWeights::find(std::string_view name) const noexcept {
    auto it = tensors_.find(name);
    return it == tensors_.end() ? nullptr : &it->second;
}

const Tensor& ModelWeights::tensor(std::string_view name) const {
    if (const Tensor* t = find(name)) return *t;
    throw ModelError::loadFailed(file_, "tensor '" + std::string(name) + "' is missing");
}

const Tensor& ModelWeights::tensor(std::string_view name, TensorType type, std::span<const std::int64_t> shape) const {
    const Tensor& t = tensor(name);
    if (t.type != type) {
        throw ModelError::loadFailed(file_, "tensor '" + t.name + "' has type " + std::string(tensorTypeName(t.type)) +
                                                ", expected " + std::string(tensorTypeName(type)));
    }
    // The four-iterator form also compares the lengths, so a difference in rank is a mismatch and
    // neither shape is read past its end.
    if (!std::equal(t.shape.begin(), t.shape.end(), shape.begin(), shape.end())) {
        throw ModelError::loadFailed(file_, "tensor '" + t.name + "' has shape " + MultiArray::shapeString(t.shape) +
                                                ", expected " + MultiArray::shapeString(shape));
    }
    return t;
}

void ModelWeights::releasePages(const Tensor& tensor) const noexcept {
    // Without a mapping there is no file known to bring discarded pages back from, so nothing is
    // released.
    if (!mapping_ || tensor.data == nullptr) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(tensor.data);
    // The start rounds up and the end rounds down, because the edge pages may also hold
    // neighbouring tensors. With 4096-byte pages, a tensor at address 5000 of 10000 bytes releases
    // 8192 up to 12288. A tensor inside one page can leave the end below the start, which the test
    // before the call filters out.
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + tensor.bytes) / page * page;
    // Advice only: a failure leaves the pages resident, which is harmless.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void ModelWeights::releaseAllPages() const noexcept {
    for (const auto& [name, tensor] : tensors_) releasePages(tensor);
}

}  // namespace tessarine::ml
