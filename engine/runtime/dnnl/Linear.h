#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/ModelWeights.h"
#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/dnnl/MatmulCache.h"

namespace tessarine::ml::dnnl_rt {

/// A linear map y = act(x Wᵀ + b) with W of shape [out, in]: the one place the
/// network code multiplies by a weight matrix. How the weights are stored (float32
/// today; 8-bit with per-output-channel scales later) is this class's business,
/// not the caller's.
///
/// Thread safety: immutable after construction apart from its internal primitive
/// cache, which is thread-safe; `forward` may run on many threads at once.
class Linear {
public:
    Linear() = default;

    /// Reads "<prefix>.weight" (stored with `storedShape`, whose element count must
    /// be out × in; by default [out, in]) and, when `withBias`, "<prefix>.bias" [out].
    /// Throws ModelError(loadFailed) naming the weight file for a missing tensor, a
    /// wrong shape or a storage type this build cannot compute with.
    static Linear load(const ModelWeights& weights, const std::string& prefix, std::int64_t out, std::int64_t in,
                       bool withBias = true, std::vector<std::int64_t> storedShape = {});

    /// A map over weights computed at load time (reordered or concatenated).
    static Linear fromValues(std::vector<float> weight, std::vector<float> bias, std::int64_t out, std::int64_t in);

    std::int64_t inFeatures() const noexcept { return in_; }
    std::int64_t outFeatures() const noexcept { return out_; }
    /// Row `r` of W (float32 weights).
    std::span<const float> row(std::int64_t r) const noexcept { return {weight_ + r * in_, static_cast<std::size_t>(in_)}; }

    /// y[i, :] = act(x[i, :] Wᵀ + b) for i < rows; x rows are `ldx` elements apart,
    /// y rows `ldy` apart (0: dense). One row (a single step) runs a matrix-vector
    /// kernel that does not allocate; more rows run a cached oneDNN matmul.
    void forward(const float* x, std::int64_t rows, float* y, Activation activation, int threads,
                 std::int64_t ldx = 0, std::int64_t ldy = 0) const;

private:
    std::int64_t out_ = 0;
    std::int64_t in_ = 0;
    const float* weight_ = nullptr;
    const float* bias_ = nullptr;
    std::shared_ptr<const std::vector<float>> owned_;
    std::shared_ptr<MatmulCache> cache_ = std::make_shared<MatmulCache>();
};

/// y[j] = act(Σk w[j, k] x[k] + b[j]) for j < out: the allocation-free single-step
/// kernel behind Linear (exposed for callers that hold raw float32 rows).
void matrixVector(const float* w, const float* x, const float* b, float* y, std::int64_t out, std::int64_t in,
                  Activation activation, int threads) noexcept;

/// Reads a float32 tensor of exactly `shape`; throws ModelError(loadFailed) naming
/// the weight file, the tensor and the problem (missing, other shape, other type).
std::span<const float> floatTensor(const ModelWeights& weights, const std::string& name,
                                   std::span<const std::int64_t> shape);
inline std::span<const float> floatTensor(const ModelWeights& weights, const std::string& name,
                                          std::initializer_list<std::int64_t> shape) {
    return floatTensor(weights, name, std::span<const std::int64_t>(shape.begin(), shape.size()));
}

}  // namespace tessarine::ml::dnnl_rt
