#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include <oneapi/dnnl/dnnl.hpp>

#include "runtime/dnnl/DnnlRuntime.h"

namespace tessarine::ml::dnnl_rt {

/// One matrix product over plain strided memory:
/// dst[b, i, j] = act(Σk src[b, i, k] · wei[b, k, j] + bias[j]).
/// Strides are in elements, ordered (batch, row, column); a transposed operand is
/// just a different stride pair. src and wei hold `operands` (float32 or
/// bfloat16); bias and dst are float32, and so is the accumulation.
struct MatmulLayout {
    std::int64_t batch = 1;
    std::int64_t m = 0;
    std::int64_t k = 0;
    std::int64_t n = 0;
    std::array<std::int64_t, 3> srcStrides{};
    std::array<std::int64_t, 3> weiStrides{};
    std::array<std::int64_t, 3> dstStrides{};
    bool bias = false;
    Activation activation = Activation::none;
    dnnl::memory::data_type operands = dnnl::memory::data_type::f32;

    auto key() const {
        return std::array<std::int64_t, 16>{batch, m, k, n, srcStrides[0], srcStrides[1], srcStrides[2],
                                            weiStrides[0], weiStrides[1], weiStrides[2], dstStrides[0],
                                            dstStrides[1], dstStrides[2], bias ? 1 : 0,
                                            static_cast<std::int64_t>(activation),
                                            static_cast<std::int64_t>(operands)};
    }
};

/// oneDNN matmul primitives created once per layout and reused.
///
/// Thread safety: `run` may be called from any number of threads at once; the
/// cache is guarded by a mutex, and primitives are created with a caller-managed
/// scratchpad (each executing thread passes its own), which is what makes one
/// primitive safe to execute from several threads at a time. The cache holds at
/// most `kCapacity` layouts and starts over when full (layouts follow the input
/// length, which is bounded in practice).
class MatmulCache {
public:
    static constexpr std::size_t kCapacity = 512;

    MatmulCache() = default;
    MatmulCache(const MatmulCache&) = delete;
    MatmulCache& operator=(const MatmulCache&) = delete;

    /// Runs the product on the calling thread's stream (OpenMP threads as set by
    /// ThreadCountScope). `bias` is read only when the layout has one.
    void run(const MatmulLayout& layout, const void* src, const void* wei, const float* bias, float* dst) const;

private:
    struct Entry {
        dnnl::matmul primitive;
        dnnl::memory::desc scratchpad;
    };
    Entry entry(const MatmulLayout& layout) const;

    mutable std::mutex mutex_;
    mutable std::map<std::array<std::int64_t, 16>, Entry> primitives_;
};

/// The calling thread's stream on the CPU engine.
dnnl::stream& threadStream();

/// A plain float32 memory descriptor with explicit strides.
dnnl::memory::desc stridedDesc(const dnnl::memory::dims& dims, const dnnl::memory::dims& strides);

/// Attributes of every primitive made here: a fused activation (none: no
/// post-op) and a user-managed scratchpad.
dnnl::primitive_attr primitiveAttr(Activation activation);

/// A scratchpad for one execution on the calling thread: a memory object over a
/// thread-local buffer that grows as needed (an empty memory when none is needed).
dnnl::memory threadScratchpad(const dnnl::memory::desc& desc);

/// Buffers owned by the calling thread, one per use, reused by its later calls.
enum class ThreadBuffer { scratchpad, matmulInput };

/// At least `bytes` bytes of the calling thread's buffer `which`, 64-byte
/// aligned; grows as needed and never shrinks. Contents are not kept when it grows.
std::byte* threadBuffer(ThreadBuffer which, std::size_t bytes);

}  // namespace tessarine::ml::dnnl_rt
