/*
 * Runs an ML program on a caller's arrays, using plans cached by input shape. A prediction
 * collects the arrays and their shapes, finds or makes the matching entry, leases a workspace from
 * it, copies the inputs in, runs the steps in order and copies the results out. An entry ties a
 * plan to its workspaces, whose tensors point into the workspace's arena or at the graph's
 * constants. The mutex guards only the list of entries; kernels run without it, each prediction in
 * its own workspace. Planning for the declared shapes is meant to come before the first
 * prediction, because the front entry is treated specially.
 */
#include "runtime/mil/ProgramKernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/DataType.h"
#include "runtime/ModelError.h"
#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/kinds/KindSupport.h"
#include "runtime/mil/KernelContexts.h"

namespace tessarine::ml::mil {

namespace {

constexpr std::size_t kMaxPlans = 16;
// Sizes the fixed arrays in predict(), which checks the input count against it before filling
// them.
constexpr std::size_t kMaxInputs = 64;

// The arena comes from std::aligned_alloc, which must be paired with std::free and not with
// delete.
struct FreeDeleter {
    void operator()(std::byte* p) const noexcept { std::free(p); }
};

/// The memory one prediction runs in: the plan's arena and a tensor per value.
struct Workspace {
    std::unique_ptr<std::byte, FreeDeleter> arena;
    // Indexed by the plan's slot number, which is also the value number the graph uses for its
    // inputs and outputs.
    std::vector<Tensor> tensors;
};

// Gives a kernel its view of one step by turning parameter names into slots and slots into
// tensors. It holds references to the step and the tensors, so it must not outlive the loop pass
// in predict() that creates it.
class StepRunContext final : public RunContext {
public:
    StepRunContext(const PlanStep& step, const std::vector<Tensor>& tensors, std::byte* arena, int threads)
        : step_(step), tensors_(tensors), arena_(arena), threads_(threads) {}

    std::size_t count(std::string_view name) const override {
        const int p = step_.node->param(name);
        // An unknown parameter name and a parameter without arguments both give 0, so a kernel can
        // ask for an optional input without an exception.
        return p < 0 ? 0 : step_.arguments[static_cast<std::size_t>(p)].size();
    }
    const Tensor& in(std::string_view name, std::size_t index) const override {
        const int p = step_.node->param(name);
        if (p < 0 || index >= step_.arguments[static_cast<std::size_t>(p)].size()) {
            throw OpError("input '" + std::string(name) + "' is missing");
        }
        const int slot = step_.arguments[static_cast<std::size_t>(p)][index];
        // A negative slot is an argument that was given but has no tensor at run time, hence a
        // different message from a missing one.
        if (slot < 0) throw OpError("input '" + std::string(name) + "' was taken over at load");
        return tensors_[static_cast<std::size_t>(slot)];
    }
    const Tensor& out(std::size_t index) const override { return tensors_[static_cast<std::size_t>(step_.outputs.at(index))]; }
    const StepState* state() const override { return step_.state.get(); }
    // Scratch memory is a part of the same arena, at the offset the plan chose for this step.
    void* scratch() const override { return arena_ + step_.scratchOffset; }
    int threads() const override { return threads_; }

private:
    const PlanStep& step_;
    const std::vector<Tensor>& tensors_;
    std::byte* arena_;
    int threads_;
};

/// Copies a caller's array (any strides, any feature element type) into dense run-time storage.
void bindInput(const MultiArray& array, const Tensor& dst) {
    // The array's own count is used. It fits dst because the plan was looked up or made for the
    // shapes of these very arrays.
    const std::int64_t n = array.count();
    if (dst.storage() == Storage::f32) {
        float* out = dst.f32();
        if (array.dataType() == DataType::float32 && array.isContiguous()) {
            std::memcpy(out, array.dataPointer(), static_cast<std::size_t>(n) * sizeof(float));
            return;
        }
        for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(array.value(i));
    } else {
        std::int32_t* out = dst.i32();
        if (array.dataType() == DataType::int32 && array.isContiguous()) {
            std::memcpy(out, array.dataPointer(), static_cast<std::size_t>(n) * sizeof(std::int32_t));
            return;
        }
        // The cast drops the fraction, so 2.7 is stored as 2 and -2.7 as -2.
        for (std::int64_t i = 0; i < n; ++i) out[i] = static_cast<std::int32_t>(array.value(i));
    }
}

// Tries the cheapest way first: a block copy if type and layout agree, then direct writes for
// float arrays with gaps, then a conversion per element.
void writeOutput(const Tensor& src, MultiArray& array) {
    const std::int64_t n = src.count();
    if (array.dataType() == DataType::float32 && src.storage() == Storage::f32 && array.isContiguous()) {
        std::memcpy(array.dataPointer(), src.data, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    if (array.dataType() == DataType::int32 && src.storage() == Storage::i32 && array.isContiguous()) {
        std::memcpy(array.dataPointer(), src.data, static_cast<std::size_t>(n) * sizeof(std::int32_t));
        return;
    }
    if (array.dataType() == DataType::float32 && src.storage() == Storage::f32) {
        float* out = array.data<float>();
        for (std::int64_t i = 0; i < n; ++i) out[array.offsetOfLinearIndex(i)] = src.f32()[i];
        return;
    }
    // Takes what is left, such as float16 or float64 arrays and int32 arrays with gaps. Values
    // pass through double, which holds each float32 and int32 exactly.
    for (std::int64_t i = 0; i < n; ++i) array.setValue(i, src.at(i));
}

}  // namespace

// A plan and the workspaces made for it. The factory captures `this`, so an entry must stay at its
// address, which holding it by shared_ptr ensures. `plan` is declared first so that it exists
// before the pool and is destroyed after it.
struct ProgramKernel::Entry {
    std::unique_ptr<ExecutionPlan> plan;
    kinds::ScratchPool<Workspace> workspaces;

    explicit Entry(std::unique_ptr<ExecutionPlan> p)
        : plan(std::move(p)), workspaces([this] {
              auto w = std::make_unique<Workspace>();
              // aligned_alloc wants a size that is a multiple of the alignment: 100 bytes become
              // 163 / 64 * 64 = 128. The minimum of 64 avoids a request for no bytes when the plan
              // needs no arena.
              const std::size_t bytes = std::max<std::size_t>(64, (plan->arenaBytes() + 63) / 64 * 64);
              w->arena.reset(static_cast<std::byte*>(std::aligned_alloc(64, bytes)));
              if (!w->arena) throw std::bad_alloc();
              std::memset(w->arena.get(), 0, bytes);
              const auto& slots = plan->slots();
              w->tensors.resize(slots.size());
              for (std::size_t i = 0; i < slots.size(); ++i) {
                  Tensor& t = w->tensors[i];
                  t.dtype = slots[i].dtype;
                  t.shape = slots[i].shape;
                  // Constants are pointed at and not copied, so all workspaces share them and a
                  // kernel must not write to its constant inputs. String constants and slots that
                  // are neither constant nor planned keep a null data pointer.
                  if (slots[i].constant && !slots[i].constant->isString()) {
                      t.data = slots[i].constant->tensor().data;
                  } else if (slots[i].planned) {
                      t.data = w->arena.get() + slots[i].offset;
                  }
              }
              return w;
          }) {}
};

ProgramKernel::ProgramKernel(std::shared_ptr<const Graph> graph, ModelDescription description, int threads,
                             std::filesystem::path milFile)
    : graph_(std::move(graph)), description_(std::move(description)), threads_(threads), milFile_(std::move(milFile)) {}

ProgramKernel::~ProgramKernel() = default;

void ProgramKernel::planDeclaredShapes() {
    std::vector<Shape> shapes;
    for (int v : graph_->inputs) {
        const ValueType& type = graph_->values[static_cast<std::size_t>(v)].declared;
        // One flexible input is enough to skip planning here; entryFor then plans when the first
        // prediction brings real sizes.
        if (!type.isStatic()) return;
        const std::vector<std::int64_t> dims = type.shape();
        shapes.emplace_back(std::span<const std::int64_t>(dims));
    }
    try {
        auto entry = std::make_shared<Entry>(ExecutionPlan::make(*graph_, shapes, threads_));
        std::lock_guard lock(mutex_);
        // Should run before any prediction, so that this entry lands at index 0, the place that
        // entryFor never evicts and arenaBytes() reads.
        entries_.push_back(std::move(entry));
    } catch (const OpError& e) {
        throw ModelError::loadFailed(milFile_, e.what());
    }
}

std::size_t ProgramKernel::arenaBytes() const {
    std::lock_guard lock(mutex_);
    return entries_.empty() ? 0 : entries_.front()->plan->arenaBytes();
}

std::shared_ptr<ProgramKernel::Entry> ProgramKernel::entryFor(std::span<const Shape> shapes) const {
    {
        std::lock_guard lock(mutex_);
        // Searches from the newest entry backwards. The lock is released before planning, so a
        // slow plan for one shape does not hold up predictions for others.
        for (std::size_t i = entries_.size(); i-- > 0;) {
            if (entries_[i]->plan->matches(shapes)) return entries_[i];
        }
    }
    std::shared_ptr<Entry> made;
    try {
        // Two threads that meet the same new shape may both plan it; both entries are then added
        // and later searches find the newer one. Planning errors count as prediction failures
        // here, but as load failures in planDeclaredShapes().
        made = std::make_shared<Entry>(ExecutionPlan::make(*graph_, shapes, threads_));
    } catch (const OpError& e) {
        throw ModelError::predictionFailed(e.what());
    }
    std::lock_guard lock(mutex_);
    // With 16 entries in the list, the one at index 1 goes. A prediction still running on it is
    // not disturbed, as it holds its own shared_ptr.
    if (entries_.size() >= kMaxPlans) entries_.erase(entries_.begin() + 1);  // the declared shapes' plan stays
    entries_.push_back(made);
    return made;
}

void ProgramKernel::predict(const FeatureProvider& inputs, const PredictionOptions& options,
                            DictionaryFeatureProvider& outputs) const {
    // Created first so that it lasts until the outputs are written; the steps below take their
    // thread count from it.
    dnnl_rt::ThreadCountScope scope(threads_);
    const std::size_t inputCount = graph_->inputs.size();
    // The message spells out the limit, so it has to change together with kMaxInputs.
    if (inputCount > kMaxInputs) throw ModelError::predictionFailed("the program has more than 64 inputs");
    std::array<Shape, kMaxInputs> shapes;
    std::array<MultiArrayPtr, kMaxInputs> arrays;
    for (std::size_t i = 0; i < inputCount; ++i) {
        const std::string& name = graph_->values[static_cast<std::size_t>(graph_->inputs[i])].name;
        arrays[i] = inputs.multiArray(name);
        if (!arrays[i]) throw ModelError::predictionFailed("input '" + name + "' is missing");
        // Checked before the Shape is built, because its constructor would throw
        // std::length_error, which is not a ModelError.
        if (arrays[i]->rank() > kMaxRank) throw ModelError::predictionFailed("input '" + name + "' has too many dimensions");
        shapes[i] = Shape(std::span<const std::int64_t>(arrays[i]->shape()));
    }
    // This shared_ptr keeps the plan and its pool alive if another thread evicts the entry. It is
    // declared before the workspace so that the workspace is released first.
    const std::shared_ptr<Entry> entry = entryFor(std::span<const Shape>(shapes.data(), inputCount));
    const ExecutionPlan& plan = *entry->plan;
    auto workspace = entry->workspaces.acquire();
    const std::vector<Tensor>& tensors = workspace->tensors;
    for (std::size_t i = 0; i < inputCount; ++i) {
        bindInput(*arrays[i], tensors[static_cast<std::size_t>(graph_->inputs[i])]);
    }
    for (const PlanStep& step : plan.steps()) {
        StepRunContext ctx(step, tensors, workspace->arena.get(), scope.threads());
        try {
            step.node->kernel->run(ctx);
        } catch (const OpError& e) {
            // Kernels do not know which operation they serve, so the description of the operation
            // is added here.
            throw ModelError::predictionFailed(describeOperation(*step.node->op) + ": " + e.what());
        }
    }
    for (std::size_t i = 0; i < graph_->outputs.size(); ++i) {
        // Matched by position: the description's outputs must be in the same order as the graph's.
        const FeatureDescription& declared = description_.outputs[i];
        const Tensor& src = tensors[static_cast<std::size_t>(graph_->outputs[i])];
        // The size comes from the tensor of this run and not from the description, whose flexible
        // dimensions may be -1.
        MultiArrayPtr out = outputArray(options, declared.name, src.shape.dims(), declared.dataType);
        writeOutput(src, *out);
        outputs.set(declared.name, out);
    }
}

}  // namespace tessarine::ml::mil
