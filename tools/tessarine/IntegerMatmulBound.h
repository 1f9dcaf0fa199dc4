#pragma once

#include <cstdint>
#include <vector>

#include "testing/RandomModels.h"

namespace tessarine::cli {

/// One 8-bit product of the micro-benchmark: `batch` products of `rows` × `in`
/// unsigned 8-bit inputs times `in` × `out` signed 8-bit operands, `count` times
/// per pass.
struct IntegerProduct {
    std::int64_t rows = 0, in = 0, out = 0, count = 1, batch = 1;
};

/// The 8-bit matrix products one encoder call over `melFrames` mel frames runs:
/// the subsampling's pointwise and output maps, and per Conformer block the two
/// feed-forward modules, the stacked query/key/value map, the attention output
/// and the convolution module's two pointwise maps (the position projection is
/// kept between calls, so it is not part of a call), and the attention's
/// per-head products (content and position scores, weighted values), which the
/// encoder computes in float32 but which the integer units could compute too.
std::vector<IntegerProduct> encoderProducts(const ml::testing::EncoderSize& size, std::int64_t melFrames);

struct IntegerBound {
    double seconds = 0;  ///< one pass over the products
    double macs = 0;     ///< multiply-accumulates of one pass
};

/// Times a pass over `products` as bare oneDNN matmul primitives (u8 × s8 → s32,
/// weights in the primitive's own layout, inputs already quantised, no scales,
/// zero points or post-ops) on `threads` threads: what the CPU's integer units
/// give the encoder's products with nothing else around them. The best of
/// `repeat` passes after a warm-up pass. Throws dnnl::error when oneDNN cannot
/// make a primitive.
IntegerBound timeIntegerProducts(const std::vector<IntegerProduct>& products, int threads, int repeat);

}  // namespace tessarine::cli
