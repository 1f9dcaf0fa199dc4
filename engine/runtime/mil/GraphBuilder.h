#pragma once

#include <filesystem>
#include <memory>

#include "runtime/ComputeUnits.h"
#include "runtime/mil/Graph.h"

namespace tessarine::ml::mil {

/// Resolves `function` of `program` (an ML program in `directory`, whose text is
/// `milFile`) into a graph: every name bound, literals and weight-file tensors
/// turned into constants, a kernel made for every operation, and everything
/// computable from constants alone folded. Weight-file blobs are read through
/// `weights/...` paths below `directory` only.
///
/// Throws ModelError(loadFailed) naming `milFile` and the place, or the weight
/// file and the offset, for anything unresolvable: an unknown name or operation,
/// a malformed literal, a blob that does not match its declaration, a kernel
/// that refuses its inputs.
std::shared_ptr<Graph> buildGraph(std::shared_ptr<const Program> program, const Function& function,
                                  const std::filesystem::path& directory, const std::filesystem::path& milFile,
                                  const ModelConfiguration& configuration);

}  // namespace tessarine::ml::mil
