/*
 * Runs strided matrix products through oneDNN, building a matmul primitive the first time a layout
 * is seen and reusing it afterwards. A run fetches the primitive by the layout's key, wraps the
 * caller's pointers in memory objects and executes on the calling thread's stream. The primitive
 * map is shared between threads under a mutex, whereas the stream and the growing buffers are
 * thread-local and need no lock. The descriptors built for a run must match those the primitive
 * was created from.
 */
#include "runtime/dnnl/MatmulCache.h"

#include <cstdlib>
#include <new>

namespace tessarine::ml::dnnl_rt {

using dnnl::memory;

dnnl::stream& threadStream() {
    thread_local dnnl::stream stream(cpuEngine());
    return stream;
}

memory::desc stridedDesc(const memory::dims& dims, const memory::dims& strides) {
    return memory::desc(dims, memory::data_type::f32, strides);
}

dnnl::primitive_attr primitiveAttr(Activation activation) {
    dnnl::primitive_attr attr;
    // With the library's own scratchpad a primitive may only run on the thread
    // that created it; ours run wherever a prediction runs.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (activation == Activation::none) return attr;
    dnnl::post_ops ops;
    if (activation == Activation::relu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
    // Swish with alpha 1 is x · sigmoid(x), which is SiLU.
    if (activation == Activation::silu) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
    attr.set_post_ops(ops);
    return attr;
}

std::byte* threadBuffer(ThreadBuffer which, std::size_t bytes) {
    struct Buffer {
        void* data = nullptr;
        std::size_t size = 0;
        ~Buffer() { std::free(data); }
    };
    // Indexed by the enum's value, so a new ThreadBuffer enumerator needs a larger array.
    thread_local Buffer buffers[2];
    Buffer& buffer = buffers[static_cast<int>(which)];
    if (bytes > buffer.size) {
        // aligned_alloc wants a size that is a multiple of the alignment; whole 4096-byte steps
        // also spare some regrowth. For example, 5000 bytes become 8192.
        const std::size_t rounded = (bytes + 4095) / 4096 * 4096;
        void* grown = std::aligned_alloc(64, rounded);
        if (grown == nullptr) throw std::bad_alloc();
        // Freed only once the new block exists, so a failed allocation leaves the old buffer
        // usable. Pointers handed out earlier for the same use dangle from here on.
        std::free(buffer.data);
        buffer.data = grown;
        buffer.size = rounded;
    }
    return static_cast<std::byte*>(buffer.data);
}

memory threadScratchpad(const memory::desc& desc) {
    const std::size_t needed = desc.get_size();
    if (needed == 0) return memory();
    return memory(desc, cpuEngine(), threadBuffer(ThreadBuffer::scratchpad, needed));
}

namespace {

memory::desc operandDesc(const MatmulLayout& l, std::int64_t rows, std::int64_t cols,
                         const std::array<std::int64_t, 3>& strides,
                         memory::data_type type = memory::data_type::f32) {
    return memory::desc({l.batch, rows, cols}, type, {strides[0], strides[1], strides[2]});
}

}  // namespace

MatmulCache::Entry MatmulCache::entry(const MatmulLayout& layout) const {
    const auto key = layout.key();
    {
        std::lock_guard lock(mutex_);
        // Returned by value: the copied handle keeps the primitive alive if another thread clears
        // the map while this one executes it.
        if (auto it = primitives_.find(key); it != primitives_.end()) return it->second;
    }
    // Created outside the lock: two threads may race to build the same layout,
    // which only costs the loser its work.
    const memory::desc src = operandDesc(layout, layout.m, layout.k, layout.srcStrides, layout.operands);
    const memory::desc wei = operandDesc(layout, layout.k, layout.n, layout.weiStrides, layout.operands);
    const memory::desc dst = operandDesc(layout, layout.m, layout.n, layout.dstStrides);
    // The 1 × 1 × n shape broadcasts one bias row over every batch and row.
    const memory::desc bias = layout.bias ? stridedDesc({1, 1, layout.n}, {layout.n, layout.n, 1}) : memory::desc();
    dnnl::matmul::desc desc(src, wei, bias, dst);
    requireCodeSpace();
    const dnnl::matmul::primitive_desc pd(desc, primitiveAttr(layout.activation), cpuEngine());
    Entry made{dnnl::matmul(pd), pd.scratchpad_desc()};
    std::lock_guard lock(mutex_);
    if (primitives_.size() >= kCapacity) primitives_.clear();
    // If another thread inserted this key first, emplace keeps that entry and it is the one
    // returned.
    return primitives_.emplace(key, std::move(made)).first->second;
}

void MatmulCache::run(const MatmulLayout& layout, const void* src, const void* wei, const float* bias,
                      float* dst) const {
    const Entry e = entry(layout);
    const dnnl::engine& engine = cpuEngine();
    // oneDNN takes non-const handles but only reads inputs.
    memory srcMem(operandDesc(layout, layout.m, layout.k, layout.srcStrides, layout.operands), engine,
                  const_cast<void*>(src));
    memory weiMem(operandDesc(layout, layout.k, layout.n, layout.weiStrides, layout.operands), engine,
                  const_cast<void*>(wei));
    memory dstMem(operandDesc(layout, layout.m, layout.n, layout.dstStrides), engine, dst);
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_WEIGHTS, weiMem}, {DNNL_ARG_DST, dstMem}};
    if (layout.bias) {
        args.emplace(DNNL_ARG_BIAS, memory(stridedDesc({1, 1, layout.n}, {layout.n, layout.n, 1}), engine,
                                           const_cast<float*>(bias)));
    }
    // An empty memory tests false, so a primitive that needs no scratchpad gets no such argument.
    if (memory scratchpad = threadScratchpad(e.scratchpad)) args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad);
    dnnl::stream& stream = threadStream();
    e.primitive.execute(stream, args);
    // Execution may be asynchronous, and the arguments only point at the caller's arrays and this
    // thread's scratchpad, so it must finish before returning.
    stream.wait();
}

}  // namespace tessarine::ml::dnnl_rt
