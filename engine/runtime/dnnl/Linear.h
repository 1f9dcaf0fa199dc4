#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ComputeUnits.h"
#include "runtime/ModelWeights.h"
#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/dnnl/Int8MatrixVector.h"
#include "runtime/dnnl/PackedMatmul.h"
#include "runtime/dnnl/WeightMatrix.h"

namespace tessarine::ml::dnnl_rt {

/// How network code will call a linear map; decides the weight layout made at load.
struct LinearOptions {
    /// One row per call (decoder and joint steps): a matrix-vector kernel that
    /// does not allocate. Otherwise many rows per call (encoder frames): oneDNN
    /// matmul primitives over weights reordered for them.
    bool steps = false;
    /// Arithmetic for float32 weights in products of many rows (bfloat16 only
    /// where the CPU has it natively; float32 otherwise).
    FloatCompute floatCompute = FloatCompute::float32;
    /// What the input of an 8-bit product over many rows is quantised over (the
    /// single-row kernels always take the row's own range).
    ActivationRange activationRange = ActivationRange::wholeInput;
};

/// A linear map y = act(x Wᵀ + b) with W of shape [out, in]: the one place the
/// network code multiplies by a weight matrix. The weights' storage decides the
/// arithmetic: float32 weights compute in float32 (or bfloat16 when asked), 8-bit
/// and 4-bit weights in 8-bit integers with the input quantised per call.
///
/// Thread safety: immutable after construction apart from internal primitive
/// caches, which are thread-safe; `forward` may run on many threads at once.
class Linear {
public:
    Linear() = default;

    /// Reads "<prefix>.weight" (stored with `storedShape`, whose element count must
    /// be out × in; by default [out, in]; see WeightMatrix::read for the storage
    /// types) and, when `withBias`, "<prefix>.bias" float32 [out]. Throws
    /// ModelError(loadFailed) naming the weight file for a missing tensor, a
    /// wrong shape or a storage type this build cannot compute with.
    static Linear load(const ModelWeights& weights, const std::string& prefix, std::int64_t out, std::int64_t in,
                       bool withBias = true, std::vector<std::int64_t> storedShape = {},
                       const LinearOptions& options = {});

    /// A map over weights prepared by the caller (stacked, permuted, ...);
    /// `bias` empty means none.
    static Linear create(const WeightMatrix& weights, std::vector<float> bias, const LinearOptions& options = {});

    /// A map over float32 weights computed at load time.
    static Linear fromValues(std::vector<float> weight, std::vector<float> bias, std::int64_t out, std::int64_t in,
                             const LinearOptions& options = {});

    std::int64_t inFeatures() const noexcept { return in_; }
    std::int64_t outFeatures() const noexcept { return out_; }
    /// "float32", "bfloat16" or "int8": the arithmetic of products of many rows.
    std::string_view arithmetic() const noexcept;

    /// y[i, :] = act(x[i, :] Wᵀ + b) for i < rows; x rows are `ldx` elements apart,
    /// y rows `ldy` apart (0: dense). A map loaded for steps runs each row through
    /// its matrix-vector kernel, which does not allocate.
    void forward(const float* x, std::int64_t rows, float* y, Activation activation, int threads,
                 std::int64_t ldx = 0, std::int64_t ldy = 0) const;

private:
    std::int64_t out_ = 0;
    std::int64_t in_ = 0;
    // Steps over float32 weights (in the mapped file or owned).
    const float* weight_ = nullptr;
    const float* bias_ = nullptr;
    std::shared_ptr<const void> owned_;
    // Steps over 8-bit weights.
    std::shared_ptr<const Int8MatrixVector> int8Steps_;
    // Many rows.
    std::shared_ptr<const PackedMatmul> packed_;
};

/// y[j] = act(Σk w[j, k] x[k] + b[j]) for j < out: the allocation-free float32
/// single-step kernel behind Linear (exposed for callers that hold raw rows).
void matrixVector(const float* w, const float* x, const float* b, float* y, std::int64_t out, std::int64_t in,
                  Activation activation, int threads) noexcept;

}  // namespace tessarine::ml::dnnl_rt
