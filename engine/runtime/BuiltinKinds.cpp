#include "runtime/ModelKind.h"

namespace tessarine::ml {

// The network kinds the engine runs are added here as they are implemented.
void registerBuiltinModelKinds(ModelKindRegistry& /*registry*/) {}

}  // namespace tessarine::ml
