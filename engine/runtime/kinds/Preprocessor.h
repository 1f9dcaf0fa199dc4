#pragma once

#include <memory>

#include "runtime/ModelKind.h"

namespace tessarine::ml::kinds {

/// The "preprocessor" kind: "audio_signal" float32 [1, N] + "audio_length" int32 [1]
/// -> "mel" float32 [1, n_mels, N/hop + 1] + "mel_length" int32 [1]
/// (docs/model-format.md). Only the valid frames are computed; the rest are 0.
std::unique_ptr<ModelKernel> makePreprocessor(const ModelSpec& spec, const ModelConfiguration& configuration);

}  // namespace tessarine::ml::kinds
