/*
 * Fills a registry with four model kinds, pairing the name each is registered under with the make
 * function declared in its kinds header.
 */
#include "runtime/ModelKind.h"
#include "runtime/kinds/Decoder.h"
#include "runtime/kinds/Encoder.h"
#include "runtime/kinds/Joint.h"
#include "runtime/kinds/Preprocessor.h"

namespace tessarine::ml {

void registerBuiltinModelKinds(ModelKindRegistry& registry) {
    registry.add("preprocessor", kinds::makePreprocessor);
    registry.add("encoder", kinds::makeEncoder);
    registry.add("decoder", kinds::makeDecoder);
    registry.add("joint", kinds::makeJoint);
}

}  // namespace tessarine::ml
