#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/dnnl/WeightMatrix.h"

namespace tessarine::ml::dnnl_rt {

/// Arithmetic of a product over many rows.
/// - float32: float32 throughout.
/// - bfloat16: inputs and weights rounded to bfloat16, float32 accumulation and output.
/// - int8: 8-bit weights (per output row scales) times the input quantised to
///   8 bits over the whole input's range (asymmetric, per call), 32-bit integer
///   accumulation, float32 output.
enum class MatmulPrecision { float32, bfloat16, int8 };

/// The range an int8 product quantises its input over.
/// - wholeInput: one range for all rows of a call (what the native kinds use:
///   their inputs hold only valid frames);
/// - eachRow: each row over its own range, so a row's result does not depend on
///   the other rows of the call (frames past an utterance's end in a fixed window).
enum class ActivationRange { wholeInput, eachRow };

std::string_view matmulPrecisionName(MatmulPrecision precision) noexcept;

/// True when the CPU multiplies bfloat16 natively (AVX-512 BF16 or AMX), so the
/// bfloat16 precision is faster than float32 rather than emulated.
bool cpuHasNativeBFloat16() noexcept;

/// y = act(x Wᵀ + b) for many rows on oneDNN matmul primitives, with the weights
/// reordered once into the layout the primitives read (the primitive for each row
/// count is made on first use and kept).
///
/// Thread safety: `forward` may run on many threads at once: the primitive cache
/// is guarded by a mutex, the weights are read-only, and each call converts its
/// input into buffers and a scratchpad of its own thread.
class PackedMatmul {
public:
    /// Packs `weights` (float32 for the float32/bfloat16 precisions, quantised for
    /// int8) with `bias` (empty: none, else out values). `range` matters for int8 only.
    PackedMatmul(const WeightMatrix& weights, std::span<const float> bias, MatmulPrecision precision,
                 ActivationRange range = ActivationRange::wholeInput);
    PackedMatmul(const PackedMatmul&) = delete;
    PackedMatmul& operator=(const PackedMatmul&) = delete;

    MatmulPrecision precision() const noexcept { return precision_; }

    /// y[i, :] = act(x[i, :] Wᵀ + b) for i < rows; rows of x are `ldx` apart and
    /// rows of y `ldy` apart (in elements).
    void forward(const float* x, std::int64_t rows, std::int64_t ldx, float* y, std::int64_t ldy,
                 Activation activation) const;

    /// Primitives at most kept (one per row count, row strides and activation).
    static constexpr std::size_t kCapacity = 256;

private:
    struct Entry {
        dnnl::matmul primitive;
        dnnl::memory::desc scratchpad;
    };
    using Key = std::array<std::int64_t, 4>;  // rows, ldx, ldy, activation
    Entry entry(std::int64_t rows, std::int64_t ldx, std::int64_t ldy, Activation activation) const;
    dnnl::matmul::primitive_desc primitiveDesc(std::int64_t rows, std::int64_t ldx, std::int64_t ldy,
                                               Activation activation, const dnnl::memory::desc& weights) const;

    void forwardEachRow(const float* x, std::int64_t rows, std::int64_t ldx, float* y, std::int64_t ldy,
                        Activation activation) const;

    MatmulPrecision precision_;
    bool eachRow_ = false;
    std::int64_t out_, in_;
    dnnl::memory weights_;
    std::vector<float> bias_, scales_;
    std::vector<float> weightSums_;  // eachRow: scale[n] · Σk q[n, k], for the rows' zero points
    // int8 over the whole input: the bias goes in as the primitive's own, divided
    // by each call's scales, rather than as a post-op after them (which costs a
    // pass over the output). Only where every bias / scale stays finite.
    bool foldedBias_ = false;
    mutable std::mutex mutex_;
    mutable std::map<Key, Entry> primitives_;
};

}  // namespace tessarine::ml::dnnl_rt
