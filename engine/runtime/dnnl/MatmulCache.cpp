#include "runtime/dnnl/MatmulCache.h"

namespace tessarine::ml::dnnl_rt {

using dnnl::memory;

dnnl::stream& threadStream() {
    thread_local dnnl::stream stream(cpuEngine());
    return stream;
}

memory::desc stridedDesc(const memory::dims& dims, const memory::dims& strides) {
    return memory::desc(dims, memory::data_type::f32, strides);
}

dnnl::primitive_attr activationAttr(Activation activation) {
    dnnl::primitive_attr attr;
    if (activation == Activation::none) return attr;
    dnnl::post_ops ops;
    if (activation == Activation::relu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
    if (activation == Activation::silu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
    attr.set_post_ops(ops);
    return attr;
}

namespace {

memory::desc operandDesc(const MatmulLayout& l, std::int64_t rows, std::int64_t cols,
                         const std::array<std::int64_t, 3>& strides) {
    return stridedDesc({l.batch, rows, cols}, {strides[0], strides[1], strides[2]});
}

}  // namespace

dnnl::matmul MatmulCache::primitive(const MatmulLayout& layout) const {
    const auto key = layout.key();
    {
        std::lock_guard lock(mutex_);
        if (auto it = primitives_.find(key); it != primitives_.end()) return it->second;
    }
    // Created outside the lock: two threads may race to build the same layout,
    // which only costs the loser its work.
    const memory::desc src = operandDesc(layout, layout.m, layout.k, layout.srcStrides);
    const memory::desc wei = operandDesc(layout, layout.k, layout.n, layout.weiStrides);
    const memory::desc dst = operandDesc(layout, layout.m, layout.n, layout.dstStrides);
    const memory::desc bias = layout.bias ? stridedDesc({1, 1, layout.n}, {layout.n, layout.n, 1}) : memory::desc();
    dnnl::matmul::desc desc(src, wei, bias, dst);
    dnnl::matmul prim(dnnl::matmul::primitive_desc(desc, activationAttr(layout.activation), cpuEngine()));
    std::lock_guard lock(mutex_);
    if (primitives_.size() >= kCapacity) primitives_.clear();
    return primitives_.emplace(key, std::move(prim)).first->second;
}

void MatmulCache::run(const MatmulLayout& layout, const float* src, const float* wei, const float* bias,
                      float* dst) const {
    dnnl::matmul prim = primitive(layout);
    const dnnl::engine& engine = cpuEngine();
    // oneDNN takes non-const handles but only reads inputs.
    memory srcMem(operandDesc(layout, layout.m, layout.k, layout.srcStrides), engine, const_cast<float*>(src));
    memory weiMem(operandDesc(layout, layout.k, layout.n, layout.weiStrides), engine, const_cast<float*>(wei));
    memory dstMem(operandDesc(layout, layout.m, layout.n, layout.dstStrides), engine, dst);
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_WEIGHTS, weiMem}, {DNNL_ARG_DST, dstMem}};
    if (layout.bias) {
        args.emplace(DNNL_ARG_BIAS, memory(stridedDesc({1, 1, layout.n}, {layout.n, layout.n, 1}), engine,
                                           const_cast<float*>(bias)));
    }
    dnnl::stream& stream = threadStream();
    prim.execute(stream, args);
    stream.wait();
}

}  // namespace tessarine::ml::dnnl_rt
