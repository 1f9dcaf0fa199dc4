#pragma once

#include <memory>

#include "runtime/ModelKind.h"

namespace tessarine::ml::kinds {

/// The "encoder" kind, a Conformer: "mel" float32 [1, n_mels, T] + "mel_length"
/// int32 [1] -> "encoder" float32 [1, output_dim, T'] + "encoder_length" int32 [1]
/// (docs/model-format.md). Only the valid mel frames are processed, so frames past
/// "mel_length" cannot influence the result and cost nothing; encoder frames past
/// "encoder_length" are 0.
std::unique_ptr<ModelKernel> makeEncoder(const ModelSpec& spec, const ModelConfiguration& configuration);

}  // namespace tessarine::ml::kinds
