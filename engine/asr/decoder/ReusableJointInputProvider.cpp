/*
 * Wraps the stored array pointers in a new feature value at each lookup, so what the decoder last
 * wrote into them is served.
 */
#include "asr/decoder/ReusableJointInputProvider.h"

namespace tessarine {

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"decoder_step", "encoder_step"}; }

std::optional<ml::FeatureValue> ReusableJointInputProvider::featureValue(std::string_view name) const {
    if (name == "encoder_step") return ml::FeatureValue(encoderStep_);
    if (name == "decoder_step") return ml::FeatureValue(decoderStep_);
    return std::nullopt;
}

}  // namespace tessarine
