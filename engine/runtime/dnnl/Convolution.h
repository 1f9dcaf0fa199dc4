#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "runtime/ModelWeights.h"
#include "runtime/dnnl/DnnlRuntime.h"

namespace tessarine::ml::dnnl_rt {

/// Shape of a 2-D convolution (a 1-D one is the case kw = 1, sw = 1, pw = 0).
struct ConvGeometry {
    std::int64_t inChannels = 1;
    std::int64_t outChannels = 1;
    std::int64_t groups = 1;
    std::int64_t kh = 1, kw = 1;
    std::int64_t sh = 1, sw = 1;
    std::int64_t ph = 0, pw = 0;

    std::int64_t outH(std::int64_t h) const noexcept { return (h + 2 * ph - kh) / sh + 1; }
    std::int64_t outW(std::int64_t w) const noexcept { return (w + 2 * pw - kw) / sw + 1; }
};

/// A float32 convolution over channels-last images ([h, w, channels], rows of
/// `channels` contiguous values) on a oneDNN primitive, created once per input
/// size together with its weights in the layout the primitive prefers.
///
/// Thread safety: `forward` may run on many threads at once (the cache is guarded;
/// primitives and reordered weights are read-only once made; every execution
/// passes its thread's own scratchpad).
class Convolution {
public:
    Convolution() = default;

    /// Weights [out, in/groups, kh, kw] (stored with `storedShape`, e.g. [out, 1, k]
    /// for a 1-D depthwise kernel) and bias [out] read from "<prefix>.weight/.bias".
    static Convolution load(const ModelWeights& weights, const std::string& prefix, const ConvGeometry& geometry,
                            Activation activation, std::vector<std::int64_t> storedShape);
    /// A convolution over weights computed at load time (e.g. with batch norm folded in).
    static Convolution fromValues(const ConvGeometry& geometry, std::vector<float> weight, std::vector<float> bias,
                                  Activation activation);

    const ConvGeometry& geometry() const noexcept { return geometry_; }

    /// dst [outH(h), outW(w), outChannels] = act(conv(src [h, w, inChannels]) + b).
    void forward(const float* src, std::int64_t h, std::int64_t w, float* dst) const;

private:
    struct Entry {
        dnnl::convolution_forward primitive;
        dnnl::memory weights;
        dnnl::memory::desc src, dst, bias, scratchpad;
    };
    struct Cache {
        std::mutex mutex;
        std::map<std::array<std::int64_t, 2>, std::shared_ptr<const Entry>> entries;
    };
    std::shared_ptr<const Entry> entry(std::int64_t h, std::int64_t w) const;

    ConvGeometry geometry_;
    Activation activation_ = Activation::none;
    const float* weight_ = nullptr;
    const float* bias_ = nullptr;
    std::shared_ptr<const std::vector<float>> owned_;
    std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
};

}  // namespace tessarine::ml::dnnl_rt
