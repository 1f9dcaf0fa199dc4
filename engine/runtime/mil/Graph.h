#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/mil/BlobStorage.h"
#include "runtime/mil/ConstValue.h"
#include "runtime/mil/MilProgram.h"
#include "runtime/mil/OpKernel.h"

namespace tessarine::ml::mil {

/// One value of the function being run: a function input, a literal, or an
/// operation's output.
struct GraphValue {
    std::string name;
    ValueType declared;
    /// Known before running (a literal, or folded from constants at load).
    ConstPtr constant;
    /// The producing node, or -1.
    int producer = -1;
    /// Index among the function's inputs, or -1.
    int functionInput = -1;
};

/// One operation with its inputs resolved to value indices.
struct GraphNode {
    const Operation* op = nullptr;
    std::vector<std::string> params;
    std::vector<std::vector<int>> arguments;  // per parameter, one value or several
    std::vector<bool> absorbed;               // per parameter: taken over by the kernel at load
    std::vector<int> outputs;
    std::unique_ptr<OpKernel> kernel;
    /// Every output is known before running: the node does not run.
    bool folded = false;

    int param(std::string_view name) const noexcept;
};

/// The function of an ML program ready to plan: values, operations in program
/// order with their kernels, constants folded.
///
/// Thread safety: immutable after loading; read from any thread.
struct Graph {
    std::shared_ptr<const Program> program;
    const Function* function = nullptr;
    std::vector<GraphValue> values;
    std::vector<GraphNode> nodes;
    std::vector<int> inputs;
    std::vector<int> outputs;
};

}  // namespace tessarine::ml::mil
