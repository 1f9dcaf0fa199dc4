#pragma once

#include "runtime/FeatureProvider.h"

namespace tessarine {

/// The joint model's input: "encoder_step" and "decoder_step" over two fixed
/// arrays that the decoder overwrites in place before every evaluation, so the
/// per-step path builds no new provider.
///
/// Thread safety: immutable; the arrays' contents are the decoder's to change
/// between predictions, never during one.
class ReusableJointInputProvider final : public ml::FeatureProvider {
public:
    ReusableJointInputProvider(ml::MultiArrayPtr encoderStep, ml::MultiArrayPtr decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    /// Exactly {"decoder_step", "encoder_step"}.
    std::set<std::string> featureNames() const override;
    /// The array for either name; none for any other name.
    std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;

    const ml::MultiArrayPtr& encoderStep() const noexcept { return encoderStep_; }
    const ml::MultiArrayPtr& decoderStep() const noexcept { return decoderStep_; }

private:
    ml::MultiArrayPtr encoderStep_;
    ml::MultiArrayPtr decoderStep_;
};

}  // namespace tessarine
