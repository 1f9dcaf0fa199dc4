/*
 * Gives kernels their view of a single node while it is planned, and runs a node on known inputs
 * to fold it. A NodePlanContext answers a kernel's questions from the value infos and gathers the
 * outputs, aliases, scratch size and state it declares. foldByRunning then turns that record into
 * real buffers, runs the kernel through a FoldRunContext and wraps the buffers as constants.
 * Parameters are found by name and values by index, with -1 standing for absent.
 */
#include "runtime/mil/KernelContexts.h"

#include <cstdlib>
#include <cstring>

namespace tessarine::ml::mil {

std::string describeOperation(const Operation& op) {
    std::string s = "line " + std::to_string(op.location.line) + ", column " + std::to_string(op.location.column) +
                    ": operation '" + op.type + "'";
    const std::string name = op.displayName();
    // The display name is added only when it says more than the type does.
    if (!name.empty() && name != op.type) s += " (\"" + name + "\")";
    return s;
}

// The result also indexes the node's arguments and absorbed flags, which run parallel to the
// parameter names. The scan is linear and the first match wins.
int GraphNode::param(std::string_view name) const noexcept {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i] == name) return static_cast<int>(i);
    }
    return -1;
}

// Keeps references to the node and the infos, so both must outlive the context. Outputs start
// undeclared and unaliased, one entry for each output the program lists.
NodePlanContext::NodePlanContext(const GraphNode& node, const std::vector<ValueInfo>& infos, int threads)
    : node_(node),
      infos_(infos),
      threads_(threads),
      outputs_(node.outputs.size()),
      declared_(node.outputs.size(), false),
      aliases_(node.outputs.size(), -1) {}

std::size_t NodePlanContext::count(std::string_view name) const {
    const int p = node_.param(name);
    return p < 0 ? 0 : node_.arguments[static_cast<std::size_t>(p)].size();
}

// Gives -1 both for an unknown parameter and for an index past its values, so callers need a
// single test for absence.
int NodePlanContext::valueOf(std::string_view name, std::size_t index) const {
    const int p = node_.param(name);
    if (p < 0) return -1;
    const auto& values = node_.arguments[static_cast<std::size_t>(p)];
    return index < values.size() ? values[index] : -1;
}

ConstPtr NodePlanContext::constant(std::string_view name, std::size_t index) const {
    const int v = valueOf(name, index);
    return v < 0 ? nullptr : infos_[static_cast<std::size_t>(v)].constant;
}

void NodePlanContext::fail(const std::string& problem) const { throw OpError(problem); }

// Unlike constant, treats absence as an error, so kernels should check optional inputs with count
// first.
const ValueInfo& NodePlanContext::input(std::string_view name, std::size_t index) const {
    const int v = valueOf(name, index);
    if (v < 0) fail("input '" + std::string(name) + "' is missing");
    return infos_[static_cast<std::size_t>(v)];
}

const ValueType& NodePlanContext::declaredOutput(std::size_t index) const { return node_.op->outputs.at(index).type; }

// Declaring the same output again replaces the earlier dtype and shape.
void NodePlanContext::output(std::size_t index, DType dtype, const Shape& shape) {
    if (index >= outputs_.size()) fail("the operation has " + std::to_string(outputs_.size()) + " outputs in the program, the kernel makes more");
    outputs_[index].dtype = dtype;
    outputs_[index].shape = shape;
    declared_[index] = true;
}

// Goes through output first, whose index check also protects the write to aliases_. Only the first
// value of the parameter can be shared; if it is absent the entry becomes -1 and the output counts
// as an ordinary one.
void NodePlanContext::aliasOutput(std::size_t index, std::string_view name, DType dtype, const Shape& shape) {
    output(index, dtype, shape);
    aliases_[index] = valueOf(name, 0);
}

// Trivially true for an operation without outputs.
bool NodePlanContext::complete() const {
    for (bool d : declared_) {
        if (!d) return false;
    }
    return true;
}

namespace {

// Serves a kernel from tensors prepared by foldByRunning. State and scratch are borrowed pointers
// that must last until the run ends.
class FoldRunContext final : public RunContext {
public:
    FoldRunContext(const GraphNode& node, std::vector<std::vector<Tensor>> inputs, std::vector<Tensor> outputs,
                   const StepState* state, void* scratch, int threads)
        : node_(node), inputs_(std::move(inputs)), outputs_(std::move(outputs)), state_(state), scratch_(scratch),
          threads_(threads) {}

    // An absorbed parameter counts as 0 here, as its list was left empty, although the plan
    // context still counts its values.
    std::size_t count(std::string_view name) const override {
        const int p = node_.param(name);
        return p < 0 ? 0 : inputs_[static_cast<std::size_t>(p)].size();
    }
    const Tensor& in(std::string_view name, std::size_t index) const override {
        const int p = node_.param(name);
        if (p < 0 || index >= inputs_[static_cast<std::size_t>(p)].size()) throw OpError("input '" + std::string(name) + "' is missing");
        return inputs_[static_cast<std::size_t>(p)][index];
    }
    const Tensor& out(std::size_t index) const override { return outputs_.at(index); }
    const StepState* state() const override { return state_; }
    void* scratch() const override { return scratch_; }
    int threads() const override { return threads_; }

private:
    const GraphNode& node_;
    std::vector<std::vector<Tensor>> inputs_;
    std::vector<Tensor> outputs_;
    const StepState* state_;
    void* scratch_;
    int threads_;
};

// Blocks from aligned_alloc must go back through free; the default delete would be undefined
// behaviour.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace

std::vector<ConstPtr> foldByRunning(const GraphNode& node, NodePlanContext& plan, const std::vector<ValueInfo>& infos,
                                    int threads) {
    std::vector<std::vector<Tensor>> inputs(node.params.size());
    for (std::size_t p = 0; p < node.params.size(); ++p) {
        if (node.absorbed[p]) continue;
        for (int v : node.arguments[p]) {
            const ValueInfo& info = infos[static_cast<std::size_t>(v)];
            if (info.constant->isString()) {
                // A string constant has no element buffer to hand over, so the kernel gets only
                // its dtype and shape.
                inputs[p].push_back(Tensor{DType::string, info.shape, nullptr});
            } else {
                inputs[p].push_back(info.constant->tensor());
            }
        }
    }
    std::vector<Tensor> outputs;
    std::vector<std::shared_ptr<void>> storage;
    for (std::size_t i = 0; i < plan.outputs().size(); ++i) {
        const ValueInfo& o = plan.outputs()[i];
        // The minimum of 64 gives even an output without elements a real block. The allocation is
        // then rounded up to a multiple of the alignment: 70 bytes become (70 + 63) / 64 * 64 =
        // 128.
        const std::size_t bytes = std::max<std::size_t>(64, storageBytes(o.dtype, o.shape.count()));
        std::shared_ptr<void> block(std::aligned_alloc(64, (bytes + 63) / 64 * 64), FreeDeleter{});
        if (!block) throw std::bad_alloc();
        std::memset(block.get(), 0, bytes);
        if (plan.aliases()[i] >= 0) {
            // An alias of a known input: the same elements under the new shape.
            const Tensor src = infos[static_cast<std::size_t>(plan.aliases()[i])].constant->tensor();
            std::memcpy(block.get(), src.data, storageBytes(o.dtype, o.shape.count()));
        }
        outputs.push_back(Tensor{o.dtype, o.shape, block.get()});
        storage.push_back(std::move(block));
    }
    std::shared_ptr<void> scratch;
    if (plan.scratchBytes() > 0) {
        scratch.reset(std::aligned_alloc(64, (plan.scratchBytes() + 63) / 64 * 64), FreeDeleter{});
        if (!scratch) throw std::bad_alloc();
    }
    // Moves the state out of the plan, so a plan can be used for one run only. The local owner
    // keeps it alive while the run context points to it.
    std::unique_ptr<StepState> state = plan.takeState();
    // The outputs are copied rather than moved because they are read again below; the copies point
    // to the same blocks, so what the kernel writes shows up there.
    FoldRunContext run(node, std::move(inputs), outputs, state.get(), scratch.get(), threads);
    bool anyComputed = false;
    // If every output is an alias, the copies made above are already the results and the kernel
    // isn't run. A single computed output is enough to need the run.
    for (int a : plan.aliases()) anyComputed = anyComputed || a < 0;
    if (anyComputed) node.kernel->run(run);
    std::vector<ConstPtr> results;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Each constant receives the owner of its block together with the data pointer, while
        // scratch and state are released on return.
        results.push_back(std::make_shared<const ConstValue>(outputs[i].dtype, outputs[i].shape, storage[i], outputs[i].data));
    }
    return results;
}

}  // namespace tessarine::ml::mil
