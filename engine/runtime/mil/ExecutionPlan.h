#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/mil/Graph.h"

namespace tessarine::ml::mil {

/// Where a value lives while a plan runs.
struct PlanSlot {
    DType dtype = DType::fp32;
    Shape shape;
    /// Known before running: points into `constant`.
    ConstPtr constant;
    /// Otherwise its byte offset in the workspace arena.
    std::size_t offset = 0;
    bool planned = false;
};

/// One operation to run, with the slots of its inputs (per parameter; -1 for
/// inputs the kernel took over at load) and outputs.
struct PlanStep {
    const GraphNode* node = nullptr;
    std::vector<std::vector<int>> arguments;
    std::vector<int> outputs;
    std::unique_ptr<StepState> state;
    std::size_t scratchOffset = 0;
    std::size_t scratchBytes = 0;
};

/// The function of a graph specialised for one set of input shapes: every value's
/// shape known, values computable from the shapes folded, the operations left to
/// run, and one arena in which every intermediate value has its place (values
/// whose lifetimes do not overlap share memory). Running it allocates nothing.
///
/// Thread safety: immutable once made; run from many threads with a workspace each.
class ExecutionPlan {
public:
    /// Plans `graph` for inputs of `inputShapes` (in function input order).
    /// Throws OpError prefixed with the operation's place for inputs the program
    /// cannot take (shapes its operations refuse).
    static std::unique_ptr<ExecutionPlan> make(const Graph& graph, std::span<const Shape> inputShapes, int threads);

    const std::vector<PlanSlot>& slots() const noexcept { return slots_; }
    const std::vector<PlanStep>& steps() const noexcept { return steps_; }
    const std::vector<Shape>& inputShapes() const noexcept { return inputShapes_; }
    std::size_t arenaBytes() const noexcept { return arenaBytes_; }
    bool matches(std::span<const Shape> shapes) const noexcept;

private:
    std::vector<PlanSlot> slots_;
    std::vector<PlanStep> steps_;
    std::vector<Shape> inputShapes_;
    std::size_t arenaBytes_ = 0;
};

}  // namespace tessarine::ml::mil
