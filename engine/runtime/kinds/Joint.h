#pragma once

#include <memory>

#include "runtime/ModelKind.h"

namespace tessarine::ml::kinds {

/// The "joint" kind: "encoder_step" float32 [1, E, 1] + "decoder_step" float32
/// [1, H, 1] -> "token_id", "token_prob", "duration" (int32/float32/int32
/// [1, 1, 1]) and, when the model has top_k = K > 0, "top_k_ids" int32 [K] and
/// "top_k_logits" float32 [K], computed only when the prediction options do
/// not omit both. The blank is reported as the model's blank_id. With backings
/// for every output it produces a prediction does not allocate. The
/// hyper-parameter "durations" lists the frames of each duration class (none
/// negative).
std::unique_ptr<ModelKernel> makeJoint(const ModelSpec& spec, const ModelConfiguration& configuration);

}  // namespace tessarine::ml::kinds
