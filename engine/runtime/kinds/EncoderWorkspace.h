#pragma once

#include <cstdint>
#include <vector>

namespace tessarine::ml::kinds {

/// The intermediate buffers of one encoder prediction. A prediction leases one
/// from the encoder's pool; the buffers grow to the largest input seen and are
/// reused, so steady-state predictions neither allocate nor fault in fresh pages.
///
/// Thread safety: used by one prediction (one thread plus its parallel regions) at a time.
struct EncoderWorkspace {
    std::vector<float> input, frames, output;      // encoder level
    std::vector<float> normed, delta, hidden;      // block level
    std::vector<float> qkv, heads, scores, positional, context;  // attention
    std::vector<std::uint16_t> headsBFloat16, weightsBFloat16;  // attention in bfloat16
    std::vector<float> expanded, gated;            // convolution module
    std::vector<float> stage1, stage2;             // subsampling
};

/// `buffer` grown to at least n elements (never shrunk); its data.
inline float* reserveFloats(std::vector<float>& buffer, std::int64_t n) {
    if (buffer.size() < static_cast<std::size_t>(n)) buffer.resize(static_cast<std::size_t>(n));
    return buffer.data();
}

/// `buffer` grown to at least n elements (never shrunk); its data.
inline std::uint16_t* reserveHalves(std::vector<std::uint16_t>& buffer, std::int64_t n) {
    if (buffer.size() < static_cast<std::size_t>(n)) buffer.resize(static_cast<std::size_t>(n));
    return buffer.data();
}

}  // namespace tessarine::ml::kinds
