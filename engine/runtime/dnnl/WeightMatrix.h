#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/ModelWeights.h"
#include "runtime/Quantization.h"

namespace tessarine::ml::dnnl_rt {

/// The weight matrix W [out, in] of a linear map as a model stores it: float32
/// values, or 8-bit values with one scale per output row (4-bit tensors arrive
/// here already widened to 8 bits). A value object between reading a model and
/// packing the weights for a kernel; it shares what it holds.
///
/// Thread safety: immutable; share freely.
class WeightMatrix {
public:
    WeightMatrix() = default;

    /// Reads tensor `name` stored with `storedShape` (out × in elements; [out, in]
    /// when empty) as one of:
    /// - float32;
    /// - int8 with "<name>.scale" float32 [out];
    /// - int4 with "<name>.scale" float32 [out, in / g], g the group size (g divides in).
    /// Anything else, or a missing or mis-shaped tensor, throws ModelError(loadFailed)
    /// naming the weight file and the tensor.
    static WeightMatrix read(const ModelWeights& weights, const std::string& name, std::int64_t out,
                             std::int64_t in, std::span<const std::int64_t> storedShape = {});
    /// float32 values computed at load time.
    static WeightMatrix fromFloats(std::vector<float> values, std::int64_t out, std::int64_t in);
    /// 8-bit rows computed at load time (or quantised by the caller).
    static WeightMatrix fromInt8(Int8Rows rows);
    /// The rows of `parts` (one input width) one after the other. When any part is
    /// quantised the float32 parts are quantised too, so the result has one storage.
    static WeightMatrix stackRows(const std::vector<WeightMatrix>& parts);
    /// Column c of the result is column order[c] of this matrix.
    WeightMatrix permuteColumns(std::span<const std::int64_t> order) const;

    std::int64_t out() const noexcept { return out_; }
    std::int64_t in() const noexcept { return in_; }
    bool quantized() const noexcept { return int8_ != nullptr; }
    /// Row-major float32 values (float32 storage only).
    const float* floats() const noexcept { return floats_; }
    /// The 8-bit rows (quantised storage only).
    const Int8Rows& int8() const noexcept { return *int8_; }
    /// float32 values stay in the mapped file; a kernel that keeps them there
    /// must not release the pages.
    bool mapped() const noexcept { return floats_ != nullptr && !ownedFloats_; }

    /// Releases the mapped pages of the tensors this matrix was read from: for a
    /// kernel that has copied the weights into a layout of its own.
    void releaseSources() const noexcept;

private:
    std::int64_t out_ = 0, in_ = 0;
    const float* floats_ = nullptr;
    std::shared_ptr<const std::vector<float>> ownedFloats_;
    std::shared_ptr<const Int8Rows> int8_;
    ModelWeights source_;
    std::vector<Tensor> sourceTensors_;
};

/// Reads a float32 tensor of exactly `shape`; throws ModelError(loadFailed) naming
/// the weight file, the tensor and the problem (missing, other shape, other type).
std::span<const float> floatTensor(const ModelWeights& weights, const std::string& name,
                                   std::span<const std::int64_t> shape);
inline std::span<const float> floatTensor(const ModelWeights& weights, const std::string& name,
                                          std::initializer_list<std::int64_t> shape) {
    return floatTensor(weights, name, std::span<const std::int64_t>(shape.begin(), shape.size()));
}

}  // namespace tessarine::ml::dnnl_rt
