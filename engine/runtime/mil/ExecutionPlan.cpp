/*
 * Turns a graph and concrete input shapes into a list of steps plus one memory layout for all
 * their values. A first pass over the nodes either folds a node into constants or plans it as a
 * step, recording types, shapes and aliases in `infos` and `root`, which later nodes read. A
 * second pass derives the last step that uses each storage owner, and a third replays the steps
 * against the arena so that values with separate lifetimes can share bytes. Aliases get their
 * offsets last, once their roots are placed.
 */
#include "runtime/mil/ExecutionPlan.h"

#include <algorithm>
#include <limits>

#include "runtime/mil/KernelContexts.h"

namespace tessarine::ml::mil {

namespace {

constexpr std::size_t kAlignment = 64;

// Rounds up to a multiple of 64 with a minimum of 64: 0 and 1 give 64, 65 gives 128. The minimum
// keeps an empty value from sharing its offset with another live block, which release() could not
// tell apart.
std::size_t aligned(std::size_t bytes) { return std::max<std::size_t>(kAlignment, (bytes + kAlignment - 1) / kAlignment * kAlignment); }

/// First-fit placement of blocks in one arena; freed blocks leave gaps that later
/// blocks fill.
class ArenaAllocator {
public:
    // Walks the live blocks in offset order and takes the first gap that is large enough, or the
    // end. With live blocks (0, 64) and (192, 64), a request for 128 bytes lands at 64, while one
    // for 192 lands at 256. Inserting at the stopping point keeps the list sorted, which the walk
    // relies on.
    std::size_t allocate(std::size_t bytes) {
        bytes = aligned(bytes);
        std::size_t candidate = 0;
        auto it = live_.begin();
        for (; it != live_.end(); ++it) {
            if (it->first >= candidate + bytes) break;
            candidate = std::max(candidate, it->first + it->second);
        }
        live_.insert(it, {candidate, bytes});
        high_ = std::max(high_, candidate + bytes);
        return candidate;
    }
    // Opens a gap for later blocks but leaves high_ alone, since the arena must still fit the
    // peak. An offset that is not live is ignored.
    void release(std::size_t offset) {
        auto it = std::find_if(live_.begin(), live_.end(), [offset](const auto& b) { return b.first == offset; });
        if (it != live_.end()) live_.erase(it);
    }
    std::size_t high() const { return high_; }

private:
    std::vector<std::pair<std::size_t, std::size_t>> live_;  // (offset, bytes), sorted by offset
    std::size_t high_ = 0;
};

}  // namespace

// A plan fits only the exact shapes it was made for, because offsets and sizes are computed from
// them.
bool ExecutionPlan::matches(std::span<const Shape> shapes) const noexcept {
    if (shapes.size() != inputShapes_.size()) return false;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        if (shapes[i] != inputShapes_[i]) return false;
    }
    return true;
}

// `inputShapes` must follow the order of graph.inputs, and a node must come after the nodes whose
// results it reads. Steps keep pointers to the graph's nodes, so the graph must outlive the plan.
std::unique_ptr<ExecutionPlan> ExecutionPlan::make(const Graph& graph, std::span<const Shape> inputShapes, int threads) {
    auto plan = std::make_unique<ExecutionPlan>();
    plan->inputShapes_.assign(inputShapes.begin(), inputShapes.end());
    const std::size_t n = graph.values.size();
    std::vector<ValueInfo> infos(n);
    std::vector<int> root(n, -1);  // for aliases: the value that owns the storage
    for (std::size_t v = 0; v < n; ++v) {
        const GraphValue& value = graph.values[v];
        if (value.constant) {
            infos[v].dtype = value.constant->dtype();
            infos[v].shape = value.constant->shape();
            infos[v].constant = value.constant;
        } else {
            // The shape is still unset here: graph inputs get theirs just below, other values when
            // their node is handled.
            infos[v].dtype = value.declared.dtype;
        }
        root[v] = static_cast<int>(v);
    }
    for (std::size_t i = 0; i < graph.inputs.size(); ++i) infos[static_cast<std::size_t>(graph.inputs[i])].shape = inputShapes[i];

    // Plan every node in order; fold those whose inputs are all known.
    for (const GraphNode& node : graph.nodes) {
        if (node.folded) continue;
        // A node without arguments also counts as all known, so it can be folded.
        bool allKnown = true;
        for (std::size_t p = 0; p < node.params.size() && allKnown; ++p) {
            for (int v : node.arguments[p]) allKnown = allKnown && infos[static_cast<std::size_t>(v)].constant != nullptr;
        }
        NodePlanContext ctx(node, infos, threads);
        try {
            // An empty result means the kernel did not fold; the node is then planned in the
            // normal way.
            std::vector<ConstPtr> folded =
                allKnown || node.kernel->foldsFromShapes() ? node.kernel->fold(ctx) : std::vector<ConstPtr>{};
            if (folded.empty()) {
                node.kernel->plan(ctx);
                if (!ctx.complete()) throw OpError("the kernel did not declare every output");
                for (std::size_t i = 0; i < node.outputs.size(); ++i) {
                    const ValueType& declared = node.op->outputs[i].type;
                    const Shape& shape = ctx.outputs()[i].shape;
                    bool ok = declared.rank() == shape.rank();
                    // Only known dimensions are compared: a declared [?, 8] accepts [3, 8] and
                    // rejects [3, 4].
                    for (std::size_t k = 0; ok && k < shape.rank(); ++k) ok = !declared.dims[k].known() || declared.dims[k].size == shape[k];
                    if (!ok) {
                        throw OpError("makes " + shape.toString() + " for output '" + node.op->outputs[i].name +
                                      "', the program declares " + declared.toString());
                    }
                }
                // Needs the outputs that plan() has just declared in `ctx`. If this yields nothing
                // either, the node becomes an ordinary step.
                if (allKnown) folded = foldByRunning(node, ctx, infos, threads);
            }
            if (!folded.empty()) {
                for (std::size_t i = 0; i < node.outputs.size(); ++i) {
                    const auto v = static_cast<std::size_t>(node.outputs[i]);
                    // Storing the constant lets later nodes see a known input, so folding carries
                    // on down the graph. The node itself adds no step.
                    infos[v] = ValueInfo{folded[i]->dtype(), folded[i]->shape(), folded[i]};
                }
                continue;
            }
        } catch (const OpError& e) {
            throw OpError(describeOperation(*node.op) + ": " + e.what());
        }
        PlanStep step;
        step.node = &node;
        for (std::size_t p = 0; p < node.params.size(); ++p) {
            std::vector<int> slots;
            // An absorbed argument keeps its position as -1 but no longer counts as a use, so its
            // storage may be reused before this step runs.
            for (int v : node.arguments[p]) slots.push_back(node.absorbed[p] ? -1 : v);
            step.arguments.push_back(std::move(slots));
        }
        for (std::size_t i = 0; i < node.outputs.size(); ++i) {
            const auto v = static_cast<std::size_t>(node.outputs[i]);
            // The program's declared element type wins within a storage family
            // (e.g. fp16 vs fp32 results).
            DType dtype = ctx.outputs()[i].dtype;
            const DType declared = node.op->outputs[i].type.dtype;
            // A kernel type from another storage family stands, since changing only the label
            // would make the stored elements be misread.
            if (storageOf(declared) == storageOf(dtype) && declared != DType::string) dtype = declared;
            infos[v].dtype = dtype;
            infos[v].shape = ctx.outputs()[i].shape;
            const int alias = ctx.aliases()[i];
            if (alias >= 0) {
                const auto a = static_cast<std::size_t>(alias);
                if (infos[a].constant) {
                    // An alias of a constant is that constant under the new shape.
                    const Tensor t = infos[a].constant->tensor();
                    // The old constant is passed as owner because it keeps the data behind `t`
                    // alive.
                    infos[v].constant = std::make_shared<const ConstValue>(dtype, infos[v].shape, infos[a].constant, t.data);
                } else {
                    // Takes the root of `a`, not `a` itself, so a chain of aliases leads straight
                    // to the value that owns the storage.
                    root[v] = root[a];
                }
            }
            step.outputs.push_back(static_cast<int>(v));
        }
        step.scratchBytes = ctx.scratchBytes();
        step.state = ctx.takeState();
        plan->steps_.push_back(std::move(step));
    }

    // Slots, lifetimes and arena placement.
    plan->slots_.resize(n);
    for (std::size_t v = 0; v < n; ++v) {
        plan->slots_[v].dtype = infos[v].dtype;
        plan->slots_[v].shape = infos[v].shape;
        plan->slots_[v].constant = infos[v].constant;
    }
    // Steps count from 0 and -1 means before the first step, so `never` has to lie below both.
    const int never = -2, forever = std::numeric_limits<int>::max();
    std::vector<int> lastUse(n, never);
    // Charges the use to the storage owner, so reading an alias keeps the root's bytes alive.
    auto use = [&](int v, int step) {
        const auto r = static_cast<std::size_t>(root[static_cast<std::size_t>(v)]);
        lastUse[r] = std::max(lastUse[r], step);
    };
    for (std::size_t s = 0; s < plan->steps_.size(); ++s) {
        const PlanStep& step = plan->steps_[s];
        for (const auto& slots : step.arguments) {
            for (int v : slots) {
                if (v >= 0) use(v, static_cast<int>(s));
            }
        }
        // Counting the producing step as a use gives a result that nobody reads a block for that
        // step.
        for (int v : step.outputs) use(v, static_cast<int>(s));
    }
    for (int v : graph.outputs) use(v, forever);
    for (int v : graph.inputs) use(v, -1);

    ArenaAllocator arena;
    auto place = [&](int v) {
        const auto i = static_cast<std::size_t>(v);
        PlanSlot& slot = plan->slots_[i];
        // Constants have their own storage and aliases borrow their root's, so neither takes arena
        // space.
        if (slot.constant || root[i] != v || slot.planned) return;
        slot.offset = arena.allocate(storageBytes(slot.dtype, slot.shape.count()));
        slot.planned = true;
    };
    // Bucket s + 1 lists the values last used by step s, and bucket 0 those not used by any step:
    // a last use at step 2 goes to bucket 3. Graph outputs are in no bucket and keep their bytes
    // to the end.
    std::vector<std::vector<int>> freeAfter(plan->steps_.size() + 1);
    for (std::size_t v = 0; v < n; ++v) {
        if (root[v] != static_cast<int>(v) || lastUse[v] == never || lastUse[v] == forever) continue;
        freeAfter[static_cast<std::size_t>(std::max(lastUse[v], -1) + 1)].push_back(static_cast<int>(v));
    }
    // Inputs are all placed before any is released, so they never overlap each other. The bytes of
    // an input that no step reads can be reused from step 0 on.
    for (int v : graph.inputs) place(v);
    for (int v : freeAfter[0]) {
        if (plan->slots_[static_cast<std::size_t>(v)].planned) arena.release(plan->slots_[static_cast<std::size_t>(v)].offset);
    }
    for (std::size_t s = 0; s < plan->steps_.size(); ++s) {
        PlanStep& step = plan->steps_[s];
        // Outputs are placed while the step's arguments are still live, so a result that is not an
        // alias never overlaps what the step reads.
        for (int v : step.outputs) place(v);
        if (step.scratchBytes > 0) step.scratchOffset = arena.allocate(step.scratchBytes);
        // Scratch was placed beside the live arguments and outputs, so it is separate from them;
        // freeing it at once lets the next step reuse it.
        if (step.scratchBytes > 0) arena.release(step.scratchOffset);
        for (int v : freeAfter[s + 1]) {
            if (plan->slots_[static_cast<std::size_t>(v)].planned) arena.release(plan->slots_[static_cast<std::size_t>(v)].offset);
        }
    }
    // Aliases take the place of their root.
    for (std::size_t v = 0; v < n; ++v) {
        const auto r = static_cast<std::size_t>(root[v]);
        if (r != v && !plan->slots_[v].constant) {
            plan->slots_[v].offset = plan->slots_[r].offset;
            plan->slots_[v].planned = plan->slots_[r].planned;
        }
    }
    // The peak, not the sum: two 100-byte values with separate lifetimes can fit in 128 bytes
    // instead of 256.
    plan->arenaBytes_ = arena.high();
    return plan;
}

}  // namespace tessarine::ml::mil
