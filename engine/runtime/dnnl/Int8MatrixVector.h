#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/Quantization.h"
#include "runtime/dnnl/DnnlRuntime.h"

namespace tessarine::ml::dnnl_rt {

/// y = act(W x + b) for one input vector with 8-bit weights (one scale per
/// output row) and the input quantised on the fly to 8 bits over its own range:
/// the single-step product of the decoder and the joint, where streaming the
/// weights is the whole cost. The weights are rearranged at construction into
/// blocks of 16 rows × 4 inputs, the operand shape of the CPU's 8-bit dot-product
/// instruction (AVX-512 VNNI); other CPUs run a portable loop over the same layout.
///
/// Thread safety: immutable after construction; `forward` may run on many threads
/// at once and does not allocate.
class Int8MatrixVector {
public:
    Int8MatrixVector() = default;
    /// `bias` may be empty (no bias) or hold `weights.rows` values.
    Int8MatrixVector(const Int8Rows& weights, std::vector<float> bias);

    std::int64_t outFeatures() const noexcept { return out_; }
    std::int64_t inFeatures() const noexcept { return in_; }

    /// The largest input length `forward` takes scratch for on the stack.
    static constexpr std::int64_t kMaxInputs = 16384;

    /// y[0..out) from x[0..in); `threads` > 1 splits the rows when the product
    /// is large enough to pay for waking the other threads.
    void forward(const float* x, float* y, Activation activation, int threads) const noexcept;

    /// Selects the portable loop even on CPUs with VNNI (tests compare the two);
    /// applies to every 8-bit step kernel.
    static void forcePortableKernel(bool portable) noexcept;

private:
    std::int64_t out_ = 0, in_ = 0, groups_ = 0;  // groups_: input quadruples (in rounded up to 4, / 4)
    std::int64_t blocks_ = 0;                     // 16-row blocks
    std::shared_ptr<std::int8_t> storage_;        // blocks × groups × 64 bytes, 64-byte aligned
    std::vector<float> scales_, bias_;
    std::vector<std::int32_t> rowSums_;           // Σ W[r, :], for the input's zero point
};

/// Whether the 8-bit step kernels run their AVX-512 VNNI form: the CPU has it
/// and no test asked for the portable loops.
bool vnniStepKernels() noexcept;

/// Quantises x[0..in) to 8 bits over its own range (and 0), as the step kernels
/// take their input, and zeroes q[in..padded). Every step kernel quantises
/// through this, so their products of one input agree bit for bit.
ActivationQuantization quantiseStepInput(const float* x, std::int64_t in, std::int64_t padded,
                                         std::uint8_t* q) noexcept;

}  // namespace tessarine::ml::dnnl_rt
