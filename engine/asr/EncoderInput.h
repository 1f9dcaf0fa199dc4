#pragma once

#include <memory>

#include "runtime/FeatureProvider.h"
#include "runtime/Model.h"

namespace tessarine {

/// The input of the encoder stage: every input the encoder declares, taken by
/// name from the preprocessor's output, else from the preprocessor's input.
/// When the preprocessor's output already holds every declared input it is
/// passed on itself (no copy).
///
/// Throws ASRError(processingFailed) "Missing required encoder input: <name>.
/// Available inputs: <output names>, fallback inputs: <input names>" (names
/// sorted, joined with ", ") when neither provider has a declared input.
std::shared_ptr<const ml::FeatureProvider> makeEncoderInput(const ml::Model& encoder,
                                                            const std::shared_ptr<const ml::FeatureProvider>& preprocessorOutput,
                                                            const ml::FeatureProvider& preprocessorInput);

}  // namespace tessarine
