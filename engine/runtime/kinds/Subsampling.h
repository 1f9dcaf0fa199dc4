#pragma once

#include <cstdint>
#include <vector>

#include "runtime/ModelWeights.h"
#include "runtime/dnnl/Convolution.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/kinds/EncoderWorkspace.h"

namespace tessarine::ml::kinds {

/// floor((L − 1) / 2) + 1, the length after one stride-2, kernel-3, padding-1 convolution (0 stays 0).
inline std::int64_t halvedLength(std::int64_t length) noexcept { return length <= 0 ? 0 : (length - 1) / 2 + 1; }

/// 8x time subsampling of the mel features: conv1 (1 -> C, 3x3, stride 2) + ReLU,
/// then twice depthwise 3x3 stride 2 + pointwise + ReLU, flattened per frame and
/// mapped to d_model. Running it on exactly the valid frames is what makes the
/// valid output independent of padding.
///
/// Thread safety: immutable after loading; `forward` may run concurrently.
class Subsampling {
public:
    Subsampling(const ModelWeights& weights, std::int64_t nMels, std::int64_t channels, std::int64_t dModel,
                const dnnl_rt::LinearOptions& options);

    std::int64_t outputFrames(std::int64_t frames) const noexcept {
        return halvedLength(halvedLength(halvedLength(frames)));
    }
    /// mel [frames, nMels] -> out [outputFrames(frames), d_model].
    void forward(const float* mel, std::int64_t frames, float* out, EncoderWorkspace& work, int threads) const;

private:
    std::int64_t nMels_, channels_, dModel_, reducedMels_;
    dnnl_rt::Convolution conv1_, dw2_, dw3_;
    dnnl_rt::Linear pw2_, pw3_, out_;
};

}  // namespace tessarine::ml::kinds
