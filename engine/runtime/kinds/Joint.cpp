/*
 * Scores the next token and its duration from one encoder step and one decoder step. Both are
 * projected to a common width, added and activated, and one output layer yields a row of logits:
 * first the vocabulary, then the blank, then the durations. The best token, its probability and
 * the best duration are written on each call; ranked top-K lists follow on request. For quantized
 * weights a screened output layer can replace the full one when no list is wanted. The two
 * projections survive between calls in the pooled scratch, whose buffers are sized by the
 * hyper-parameters makeJoint has checked.
 */
#include "runtime/kinds/Joint.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numeric>
#include <optional>
#include <vector>

#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/dnnl/Linear.h"
#include "runtime/dnnl/ScreenedLogits.h"
#include "runtime/kinds/KindSupport.h"
#include "runtime/VectorMath.h"

namespace tessarine::ml::kinds {

namespace {

// vocab leaves out the blank, so the output row holds vocab + 1 + durations logits. tanh has its
// own flag, and activation keeps relu in that case, so the flag must be tested first.
struct JointParameters {
    std::int64_t encoderDim = 0, decoderDim = 0, jointDim = 0, vocab = 0, blankId = 0, durations = 0, topK = 0;
    dnnl_rt::Activation activation = dnnl_rt::Activation::relu;
    bool tanh = false;
};

/// Per-call buffers. The decoding loop evaluates the joint several times on one
/// frame (one per emitted token) and on one prediction (across blank frames), so
/// each side's projection is kept together with the input it came from and
/// reused while that input is unchanged (compared bit for bit).
struct JointScratch {
    std::vector<float> encoder, decoder;                  // this call's inputs
    std::vector<float> projectedFrom, projected;          // encoder input of the kept projection, enc(...)
    std::vector<float> predictedFrom, predicted;          // decoder input of the kept projection, pred(...)
    // The stored inputs start as zeros, so without these flags a first input of zeros would match
    // and hand out a projection that was never computed.
    bool haveProjected = false, havePredicted = false;
    std::vector<float> hidden, logits;
    std::optional<dnnl_rt::ScreenedLogits::Scratch> screening;
    std::vector<std::int32_t> order;
};

/// Recomputes `out` = map(input) unless `input` equals `from` (and `valid`).
void projectUnlessKept(const dnnl_rt::Linear& map, const std::vector<float>& input, std::vector<float>& from,
                       std::vector<float>& out, bool& valid, int threads) {
    // Comparing bytes means that 0.0 and -0.0 count as different and force a recompute, while a
    // NaN with the same bits counts as equal; neither can yield a stale projection.
    if (valid && std::memcmp(input.data(), from.data(), input.size() * sizeof(float)) == 0) return;
    map.forward(input.data(), 1, out.data(), dnnl_rt::Activation::none, threads);
    std::copy(input.begin(), input.end(), from.begin());
    valid = true;
}

/// The screened form of the output layer when `screening` asks for it and the
/// weights allow it (8-bit or 4-bit storage); null otherwise.
std::shared_ptr<const dnnl_rt::ScreenedLogits> screenedOutput(const ModelSpec& spec, const JointParameters& p,
                                                              JointScreening screening) {
    const std::int64_t classes = p.vocab + 1;
    const bool wanted = screening == JointScreening::screened ||
                        (screening == JointScreening::automatic && classes >= kScreenedJointMinimumClasses);
    // Null is no error: predict then uses out_. That also covers a joint width beyond what the
    // 8-bit product takes and, below, weights that are not quantized.
    if (!wanted || p.jointDim > dnnl_rt::Int8MatrixVector::kMaxInputs) return nullptr;
    const dnnl_rt::WeightMatrix w = dnnl_rt::WeightMatrix::read(spec.weights, "out.weight", classes + p.durations, p.jointDim);
    if (!w.quantized()) return nullptr;
    const auto bias = dnnl_rt::floatTensor(spec.weights, "out.bias", {classes + p.durations});
    return std::make_shared<const dnnl_rt::ScreenedLogits>(w.int8(), std::vector<float>(bias.begin(), bias.end()),
                                                           classes);
}

class JointKernel final : public ModelKernel {
public:
    JointKernel(const ModelSpec& spec, const JointParameters& p, int threads, JointScreening screening)
        : p_(p),
          threads_(threads),
          enc_(dnnl_rt::Linear::load(spec.weights, "enc", p.jointDim, p.encoderDim, true, {}, steps())),
          pred_(dnnl_rt::Linear::load(spec.weights, "pred", p.jointDim, p.decoderDim, true, {}, steps())),
          screened_(screenedOutput(spec, p, screening)),
          out_(dnnl_rt::Linear::load(spec.weights, "out", p.vocab + 1 + p.durations, p.jointDim, true, {}, steps())),
          scratch_([p, screens = screened_ != nullptr] {
              auto s = std::make_unique<JointScratch>();
              for (auto* v : {&s->encoder, &s->projectedFrom}) v->resize(static_cast<std::size_t>(p.encoderDim));
              for (auto* v : {&s->decoder, &s->predictedFrom}) v->resize(static_cast<std::size_t>(p.decoderDim));
              for (auto* v : {&s->hidden, &s->projected, &s->predicted}) v->resize(static_cast<std::size_t>(p.jointDim));
              s->logits.resize(static_cast<std::size_t>(p.vocab + 1 + p.durations));
              // Built only together with screened_, the one case in which predict dereferences it.
              if (screens) s->screening.emplace(p.vocab + 1);
              s->order.resize(static_cast<std::size_t>(p.vocab + 1));
              return s;
          }) {
        weights_ = spec.weights;
    }

    void predict(const FeatureProvider& inputs, const PredictionOptions& options,
                 DictionaryFeatureProvider& outputs) const override {
        dnnl_rt::ThreadCountScope scope(threads_);
        const int threads = scope.threads();
        auto s = scratch_.acquire();
        // Copying into packed vectors removes the array's stride, which the byte comparison and
        // the linear maps both need.
        gather(*inputs.multiArray("encoder_step"), s->encoder);
        gather(*inputs.multiArray("decoder_step"), s->decoder);
        // The pool may hand out a scratch last used for another stream; if its stored input
        // differs, the projection is computed afresh.
        projectUnlessKept(enc_, s->encoder, s->projectedFrom, s->projected, s->haveProjected, threads);
        projectUnlessKept(pred_, s->decoder, s->predictedFrom, s->predicted, s->havePredicted, threads);
        float* hidden = s->hidden.data();
        const std::int64_t j = p_.jointDim;
#pragma omp simd
        // The sum goes into its own buffer because the activation works in place and would
        // otherwise spoil the projections kept for later calls.
        for (std::int64_t i = 0; i < j; ++i) hidden[i] = s->projected[i] + s->predicted[i];
        if (p_.tanh) {
            vmath::tanh(hidden, j);
        } else if (p_.activation == dnnl_rt::Activation::relu) {
            vmath::relu(hidden, j);
        } else {
            vmath::silu(hidden, j);
        }
        // Ranking the whole vocabulary costs more than the rest of the step, so it
        // is done only for callers that want the top-K lists; they need every
        // logit in full, which the screened form does not give.
        const bool topKWanted = p_.topK > 0 && (!options.omittedOutputs.contains("top_k_ids") ||
                                                !options.omittedOutputs.contains("top_k_logits"));
        const float* logits = s->logits.data();
        const std::int64_t classes = p_.vocab + 1;
        std::int64_t best = 0;
        double sum = 1.0;
        if (screened_ && !topKWanted) {
            // This call has to fill the duration logits too, as the argmax below reads them from
            // the same buffer, and its sumExp has to be relative to the best logit like that of
            // the other branch.
            const dnnl_rt::ScreenedLogits::Result r = screened_->forward(hidden, s->logits.data(), *s->screening, threads);
            best = r.best;
            sum = r.sumExp;
        } else {
            out_.forward(hidden, 1, s->logits.data(), dnnl_rt::Activation::none, threads);
            best = vmath::argmax(logits, classes);
            // Each term is exp(logit - best), at most 1, so large logits do not overflow. Logits
            // 2, 1, 0 give 1 + 0.368 + 0.135 = 1.503, and token_prob becomes 1 / 1.503 = 0.665,
            // the softmax value of the best class. Durations take no part in it.
            sum = vmath::sumExp(logits, classes, logits[best]);
        }
        // The result is a position in the 'durations' list, not a frame count: with [0, 1, 2, 4] a
        // win of the last entry gives 3.
        const std::int64_t duration = vmath::argmax(logits + classes, p_.durations);

        const std::int64_t single[] = {1, 1, 1};
        MultiArrayPtr tokenId = outputArray(options, "token_id", single, DataType::int32);
        MultiArrayPtr tokenProb = outputArray(options, "token_prob", single, DataType::float32);
        MultiArrayPtr durationOut = outputArray(options, "duration", single, DataType::int32);
        tokenId->data<std::int32_t>()[0] = external(best);
        tokenProb->data<float>()[0] = static_cast<float>(1.0 / sum);
        durationOut->data<std::int32_t>()[0] = static_cast<std::int32_t>(duration);
        outputs.set("token_id", tokenId);
        outputs.set("token_prob", tokenProb);
        outputs.set("duration", durationOut);

        if (topKWanted) {
            std::vector<std::int32_t>& order = s->order;
            std::iota(order.begin(), order.end(), 0);
            // Ties go to the lower index, so the ranking does not depend on how the sort proceeds:
            // logits 1, 3, 3, 0 with K = 2 give indices 1 and 2. K is at most vocab + 1, which
            // keeps begin() + K inside order.
            std::partial_sort(order.begin(), order.begin() + p_.topK, order.end(), [logits](std::int32_t a, std::int32_t b) {
                return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
            });
            const std::int64_t k[] = {p_.topK};
            MultiArrayPtr ids = outputArray(options, "top_k_ids", k, DataType::int32);
            MultiArrayPtr values = outputArray(options, "top_k_logits", k, DataType::float32);
            std::int32_t* idData = ids->data<std::int32_t>();
            float* valueData = values->data<float>();
            for (std::int64_t i = 0; i < p_.topK; ++i) {
                // The blank must be translated here too, while its logit is still looked up by the
                // internal index.
                idData[i * ids->strides()[0]] = external(order[i]);
                valueData[i * values->strides()[0]] = logits[order[i]];
            }
            outputs.set("top_k_ids", ids);
            outputs.set("top_k_logits", values);
        }
    }

private:
    static dnnl_rt::LinearOptions steps() {
        dnnl_rt::LinearOptions o;
        o.steps = true;
        return o;
    }
    // Internally the blank is class vocab, whatever id the model gives it: with vocab 1024 and
    // blank 8192, index 1024 leaves as 8192 and the others pass unchanged.
    std::int32_t external(std::int64_t index) const noexcept {
        return static_cast<std::int32_t>(index == p_.vocab ? p_.blankId : index);
    }
    static void gather(const MultiArray& step, std::vector<float>& into) noexcept {
        const float* src = step.data<float>();
        const std::int64_t stride = step.strides()[1];
        for (std::size_t i = 0; i < into.size(); ++i) into[i] = src[static_cast<std::int64_t>(i) * stride];
    }

    JointParameters p_;
    int threads_;
    dnnl_rt::Linear enc_, pred_;
    // Has to stay declared before scratch_: members are initialised in declaration order, and the
    // scratch factory captures whether this one is set.
    std::shared_ptr<const dnnl_rt::ScreenedLogits> screened_;
    dnnl_rt::Linear out_;
    mutable ScratchPool<JointScratch> scratch_;
    // The layers point into the mapped weight file; this copy keeps it mapped.
    ModelWeights weights_;
};

}  // namespace

std::unique_ptr<ModelKernel> makeJoint(const ModelSpec& spec, const ModelConfiguration& configuration) {
    const HyperParameters h(spec);
    JointParameters p;
    p.encoderDim = h.integer("encoder_dim");
    p.decoderDim = h.integer("decoder_dim");
    p.jointDim = h.integer("joint_dim");
    p.vocab = h.integer("vocab_size");
    p.blankId = h.integer("blank_id", 0);
    // external() sends the blank out under this id, so a value below vocab_size would be confused
    // with a real token.
    if (p.blankId < p.vocab) h.fail("hyper-parameter 'blank_id' must not name a vocabulary token (it is below 'vocab_size')");
    const std::vector<std::int64_t> durations = h.integers("durations");
    p.durations = static_cast<std::int64_t>(durations.size());
    if (p.durations < 1) h.fail("hyper-parameter 'durations' must not be empty");
    if (std::any_of(durations.begin(), durations.end(), [](std::int64_t d) { return d < 0; })) {
        h.fail("hyper-parameter 'durations' must not hold a negative duration");
    }
    // An optional cross-check: when absent, the value defaults to the list's own length and
    // passes.
    if (h.integer("num_durations", 1, 1 << 16, p.durations) != p.durations) {
        h.fail("hyper-parameter 'num_durations' does not match the length of 'durations'");
    }
    // vocab + 1 is allowed because the blank can be ranked as well; 0 turns the lists off.
    p.topK = h.integer("top_k", 0, p.vocab + 1, 0);
    const std::string activation = h.text("activation", "relu");
    if (activation == "relu") {
        p.activation = dnnl_rt::Activation::relu;
    } else if (activation == "silu") {
        p.activation = dnnl_rt::Activation::silu;
    } else if (activation == "tanh") {
        p.tanh = true;
    } else {
        h.fail("hyper-parameter 'activation' must be \"relu\", \"silu\" or \"tanh\"");
    }
    requireFeature(spec, true, "encoder_step", DataType::float32, {1, p.encoderDim, 1});
    requireFeature(spec, true, "decoder_step", DataType::float32, {1, p.decoderDim, 1});
    requireFeature(spec, false, "token_id", DataType::int32, {1, 1, 1});
    requireFeature(spec, false, "token_prob", DataType::float32, {1, 1, 1});
    requireFeature(spec, false, "duration", DataType::int32, {1, 1, 1});
    if (p.topK > 0) {
        requireFeature(spec, false, "top_k_ids", DataType::int32, {p.topK});
        requireFeature(spec, false, "top_k_logits", DataType::float32, {p.topK});
    }
    return std::make_unique<JointKernel>(spec, p, dnnl_rt::resolveThreadCount(configuration.threadCount),
                                         configuration.jointScreening);
}

}  // namespace tessarine::ml::kinds
