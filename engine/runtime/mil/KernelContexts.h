#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/mil/Graph.h"

namespace tessarine::ml::mil {

/// "line 12, column 9: operation 'linear' (\"dec_lin\")": where an operation is.
std::string describeOperation(const Operation& op);

/// The plan context for one node, over the value infos of a graph or plan
/// (indexed by value). Collects the outputs the kernel declares.
class NodePlanContext final : public PlanContext {
public:
    NodePlanContext(const GraphNode& node, const std::vector<ValueInfo>& infos, int threads);

    std::size_t count(std::string_view name) const override;
    ConstPtr constant(std::string_view name, std::size_t index) const override;
    [[noreturn]] void fail(const std::string& problem) const override;
    const ValueInfo& input(std::string_view name, std::size_t index) const override;
    std::size_t outputCount() const override { return node_.outputs.size(); }
    const ValueType& declaredOutput(std::size_t index) const override;
    void output(std::size_t index, DType dtype, const Shape& shape) override;
    void aliasOutput(std::size_t index, std::string_view name, DType dtype, const Shape& shape) override;
    void scratch(std::size_t bytes) override { scratchBytes_ = std::max(scratchBytes_, bytes); }
    void setState(std::unique_ptr<StepState> state) override { state_ = std::move(state); }
    int threads() const override { return threads_; }

    /// Declared outputs after `plan`: dtype and shape, and for aliases the value
    /// they share storage with (-1 otherwise).
    const std::vector<ValueInfo>& outputs() const noexcept { return outputs_; }
    const std::vector<int>& aliases() const noexcept { return aliases_; }
    bool complete() const;
    std::size_t scratchBytes() const noexcept { return scratchBytes_; }
    std::unique_ptr<StepState> takeState() { return std::move(state_); }
    /// The value bound to `name`[index], or -1.
    int valueOf(std::string_view name, std::size_t index) const;

private:
    const GraphNode& node_;
    const std::vector<ValueInfo>& infos_;
    int threads_;
    std::vector<ValueInfo> outputs_;
    std::vector<bool> declared_;
    std::vector<int> aliases_;
    std::size_t scratchBytes_ = 0;
    std::unique_ptr<StepState> state_;
};

/// Runs a planned node on known inputs and returns its outputs as constants
/// (constant folding). `plan` is the context the node was planned with.
std::vector<ConstPtr> foldByRunning(const GraphNode& node, NodePlanContext& plan, const std::vector<ValueInfo>& infos,
                                    int threads);

}  // namespace tessarine::ml::mil
