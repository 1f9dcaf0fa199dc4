/*
 * Measures how fast oneDNN multiplies 8-bit matrices of the sizes an encoder call needs.
 * encoderProducts() turns the network's dimensions and a frame count into a list of products.
 * timeIntegerProducts() prepares a primitive with its own buffers for each, runs the list once
 * untimed and keeps the fastest timed pass. Preparation ends before the clock starts, so it does
 * not count.
 */
#include "IntegerMatmulBound.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <oneapi/dnnl/dnnl.hpp>

#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/kinds/Subsampling.h"

namespace tessarine::cli {

namespace {

using memory = dnnl::memory;
using dt = memory::data_type;

/// A product ready to run: primitive, operands and scratchpad of its own.
struct Prepared {
    dnnl::matmul primitive;
    std::unordered_map<int, memory> args;
    std::int64_t count;
};

Prepared prepare(const IntegerProduct& p, const dnnl::engine& engine) {
    const memory::desc src({p.batch, p.rows, p.in}, dt::u8, memory::format_tag::abc);
    // `any` lets oneDNN pick the layout it runs fastest with, so the weights buffer must be
    // created from pd.weights_desc(), not from this descriptor.
    const memory::desc weights({p.batch, p.in, p.out}, dt::s8, memory::format_tag::any);
    const memory::desc dst({p.batch, p.rows, p.out}, dt::s32, memory::format_tag::abc);
    dnnl::primitive_attr attr;
    // With a user scratchpad the temporary buffer is allocated here, once, instead of being left
    // to the library.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, weights, dst), attr, engine);
    Prepared prepared{dnnl::matmul(pd), {}, p.count};
    memory s(src, engine), w(pd.weights_desc(), engine), d(dst, engine);
    memory pad = pd.scratchpad_desc().get_size() > 0 ? memory(pd.scratchpad_desc(), engine) : memory();
    // Values do not change the time of integer arithmetic; they are set so
    // nothing reads uninitialised memory.
    std::memset(s.get_data_handle(), 3, src.get_size());
    std::memset(w.get_data_handle(), 1, pd.weights_desc().get_size());
    prepared.args = {{DNNL_ARG_SRC, s}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_DST, d}};
    if (pd.scratchpad_desc().get_size() > 0) prepared.args.emplace(DNNL_ARG_SCRATCHPAD, pad);
    return prepared;
}

}  // namespace

std::vector<IntegerProduct> encoderProducts(const ml::testing::EncoderSize& s, std::int64_t melFrames) {
    using ml::kinds::halvedLength;
    // Time and mel axes are halved three times alike. t3 becomes the sequence length in the
    // blocks, and the f3 remaining bins are flattened with the channels into c * f3 inputs.
    const std::int64_t t1 = halvedLength(melFrames), f1 = halvedLength(s.nMels);
    const std::int64_t t2 = halvedLength(t1), f2 = halvedLength(f1);
    const std::int64_t t3 = halvedLength(t2), f3 = halvedLength(f2);
    const std::int64_t c = s.channels, d = s.dModel;
    // Fields are rows, in, out, count, batch. With d 1024, 8 heads and 24 blocks, content scores
    // are 24 runs of 8 batched t3 × 128 by 128 × t3 products. Position scores have a column per
    // relative offset, 2 * t3 - 1: for t3 = 4, the 7 offsets from -3 to 3.
    std::vector<IntegerProduct> products = {
        {t2 * f2, c, c, 1},             // subsampling pointwise 2
        {t3 * f3, c, c, 1},             // subsampling pointwise 3
        {t3, c * f3, d, 1},             // subsampling output
        {t3, d, s.ffn, 2 * s.layers},   // feed-forward in (two modules per block)
        {t3, s.ffn, d, 2 * s.layers},   // feed-forward out
        {t3, d, 3 * d, s.layers},       // query, key, value
        {t3, d, d, s.layers},           // attention output
        {t3, d, 2 * d, s.layers},       // convolution pointwise 1 (before the GLU)
        {t3, d, d, s.layers},           // convolution pointwise 2
        {t3, d / s.heads, t3, s.layers, s.heads},           // content scores per head
        {t3, d / s.heads, 2 * t3 - 1, s.layers, s.heads},   // position scores per head
        {t3, t3, d / s.heads, s.layers, s.heads},           // weighted values per head
    };
    // The output projection exists only when the widths differ, as in the small set (32 to 1024).
    if (s.outputDim != d) products.push_back({t3, d, s.outputDim, 1});
    return products;
}

IntegerBound timeIntegerProducts(const std::vector<IntegerProduct>& products, int threads, int repeat) {
    const dnnl::engine& engine = ml::dnnl_rt::cpuEngine();
    // Set before any primitive is created, so creation and execution see the same thread count.
    ml::dnnl_rt::ThreadCountScope scope(threads);
    ml::dnnl_rt::requireCodeSpace();
    std::vector<Prepared> prepared;
    IntegerBound bound;
    for (const IntegerProduct& p : products) {
        prepared.push_back(prepare(p, engine));
        // For 10 rows, 1024 in, 4096 out and count 48 this adds 10 * 1024 * 4096 * 48 =
        // 2,013,265,920. Converting each factor first keeps the product out of integer overflow.
        bound.macs += static_cast<double>(p.rows) * static_cast<double>(p.in) * static_cast<double>(p.out) *
                      static_cast<double>(p.count) * static_cast<double>(p.batch);
    }
    dnnl::stream stream(engine);
    auto pass = [&] {
        for (Prepared& p : prepared) {
            for (std::int64_t i = 0; i < p.count; ++i) p.primitive.execute(stream, p.args);
        }
        // Execution may be asynchronous; without the wait the clock could stop before the work
        // does.
        stream.wait();
    };
    pass();
    bound.seconds = std::numeric_limits<double>::infinity();
    // At least one timed pass runs even for a `repeat` of 0 or less, so the infinite start value
    // is replaced.
    for (int r = 0; r < std::max(1, repeat); ++r) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        bound.seconds = std::min(bound.seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return bound;
}

}  // namespace tessarine::cli
