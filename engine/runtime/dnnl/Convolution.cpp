/*
 * Runs float32 convolutions through oneDNN primitives that are built lazily, one per input height
 * and width. The loaders place weights and bias in one shared buffer; forward asks entry for the
 * primitive of the current size, wraps the caller's arrays without copying them and executes on
 * the thread's own stream. Entries live in a mutex-guarded cache that copies of a Convolution
 * share, just as they share the weights.
 */
#include "runtime/dnnl/Convolution.h"

#include "runtime/dnnl/Linear.h"
#include "runtime/dnnl/MatmulCache.h"

namespace tessarine::ml::dnnl_rt {

using dnnl::memory;

namespace {
constexpr std::size_t kCapacity = 256;
}

Convolution Convolution::load(const ModelWeights& weights, const std::string& prefix, const ConvGeometry& geometry,
                              Activation activation, std::vector<std::int64_t> storedShape) {
    // Copied: the kernels are small, and the encoder releases its mapped file after loading.
    const auto w = floatTensor(weights, prefix + ".weight", storedShape);
    const std::int64_t biasShape[] = {geometry.outChannels};
    const auto b = floatTensor(weights, prefix + ".bias", biasShape);
    return fromValues(geometry, {w.begin(), w.end()}, {b.begin(), b.end()}, activation);
}

Convolution Convolution::fromValues(const ConvGeometry& geometry, std::vector<float> weight, std::vector<float> bias,
                                    Activation activation) {
    // One vector holds the weights followed by the bias, so a 4-output, 1-input 3×3 kernel has its
    // bias at offset 36. The raw pointers are taken after the insert, which may reallocate; moving
    // the shared_ptr afterwards leaves the vector in place.
    auto storage = std::make_shared<std::vector<float>>(std::move(weight));
    const std::size_t weightCount = storage->size();
    storage->insert(storage->end(), bias.begin(), bias.end());
    Convolution c;
    c.geometry_ = geometry;
    c.activation_ = activation;
    c.weight_ = storage->data();
    c.bias_ = storage->data() + weightCount;
    c.owned_ = std::move(storage);
    return c;
}

std::shared_ptr<const Convolution::Entry> Convolution::entry(std::int64_t h, std::int64_t w) const {
    const std::array<std::int64_t, 2> key{h, w};
    {
        // The lock covers the lookup but not the build below, so a slow build of one size does not
        // hold up threads whose size is already cached.
        std::lock_guard lock(cache_->mutex);
        if (auto it = cache_->entries.find(key); it != cache_->entries.end()) return it->second;
    }
    const ConvGeometry& g = geometry_;
    const dnnl::engine& engine = cpuEngine();
    auto made = std::make_shared<Entry>();
    made->src = memory::desc({1, g.inChannels, h, w}, memory::data_type::f32, memory::format_tag::nhwc);
    made->dst = memory::desc({1, g.outChannels, g.outH(h), g.outW(w)}, memory::data_type::f32, memory::format_tag::nhwc);
    made->bias = memory::desc({g.outChannels}, memory::data_type::f32, memory::format_tag::a);
    memory::desc userWeights =
        g.groups == 1
            ? memory::desc({g.outChannels, g.inChannels, g.kh, g.kw}, memory::data_type::f32, memory::format_tag::oihw)
            : memory::desc({g.groups, g.outChannels / g.groups, g.inChannels / g.groups, g.kh, g.kw},
                           memory::data_type::f32, memory::format_tag::goihw);
    const memory::desc anyWeights(userWeights.dims(), memory::data_type::f32, memory::format_tag::any);
    // The same padding is given for both sides, matching the 2 * ph in outH: h = 80, kh = 3, sh =
    // 2, ph = 1 gives 79 / 2 + 1 = 40 rows.
    dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                         made->src, anyWeights, made->bias, made->dst, {g.sh, g.sw}, {g.ph, g.pw},
                                         {g.ph, g.pw});
    requireCodeSpace();
    dnnl::convolution_forward::primitive_desc pd(desc, primitiveAttr(activation_), engine);
    made->primitive = dnnl::convolution_forward(pd);
    made->scratchpad = pd.scratchpad_desc();
    memory user(userWeights, engine, const_cast<float*>(weight_));
    // When the primitive accepts the plain layout, the entry points straight into the shared
    // buffer and depends on owned_ staying alive.
    if (pd.weights_desc() == userWeights) {
        made->weights = user;
    } else {
        made->weights = memory(pd.weights_desc(), engine);
        dnnl::stream stream(engine);
        dnnl::reorder(user, made->weights).execute(stream, user, made->weights);
        stream.wait();
    }
    std::lock_guard lock(cache_->mutex);
    // A full cache is emptied at once; running calls keep their entry through their own
    // shared_ptr. If two threads built the same size, emplace keeps the first and both use it.
    if (cache_->entries.size() >= kCapacity) cache_->entries.clear();
    return cache_->entries.emplace(key, std::move(made)).first->second;
}

void Convolution::forward(const float* src, std::int64_t h, std::int64_t w, float* dst) const {
    const std::shared_ptr<const Entry> e = entry(h, w);
    const dnnl::engine& engine = cpuEngine();
    memory srcMem(e->src, engine, const_cast<float*>(src));
    memory dstMem(e->dst, engine, dst);
    memory biasMem(e->bias, engine, const_cast<float*>(bias_));
    std::unordered_map<int, memory> args{
        {DNNL_ARG_SRC, srcMem}, {DNNL_ARG_WEIGHTS, e->weights}, {DNNL_ARG_BIAS, biasMem}, {DNNL_ARG_DST, dstMem}};
    if (memory scratchpad = threadScratchpad(e->scratchpad)) args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad);
    dnnl::stream& stream = threadStream();
    e->primitive.execute(stream, args);
    stream.wait();
}

}  // namespace tessarine::ml::dnnl_rt
