#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/ComputeUnits.h"
#include "runtime/mil/ConstValue.h"
#include "runtime/mil/MilProgram.h"
#include "runtime/mil/Tensor.h"

namespace tessarine::ml::mil {

/// A problem an operation finds with its inputs; the loader adds the operation
/// and its place in the program.
class OpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What is known about a value while a program is planned: its type and shape,
/// and its value when it is known before running.
struct ValueInfo {
    DType dtype = DType::fp32;
    Shape shape;
    ConstPtr constant;
};

/// Per-plan data a kernel computes while planning and reads while running
/// (resolved axes, strides, ...).
struct StepState {
    virtual ~StepState() = default;
};

/// Access to an operation's inputs by parameter name while it is loaded or
/// planned. Variadic parameters (`values = (a, b)`) have several entries.
class InputAccess {
public:
    virtual ~InputAccess() = default;
    virtual std::size_t count(std::string_view name) const = 0;
    bool has(std::string_view name) const { return count(name) > 0; }
    /// The known value of input `name`, or null when it is computed at run time
    /// (or absent).
    virtual ConstPtr constant(std::string_view name, std::size_t index = 0) const = 0;
    [[noreturn]] virtual void fail(const std::string& problem) const = 0;

    // Parameters that must be known before running; absent ones take the fallback.
    std::int64_t intParam(std::string_view name) const;
    std::int64_t intParam(std::string_view name, std::int64_t fallback) const;
    std::vector<std::int64_t> intsParam(std::string_view name) const;
    std::optional<std::vector<std::int64_t>> intsParamIfPresent(std::string_view name) const;
    double floatParam(std::string_view name, double fallback) const;
    double floatParam(std::string_view name) const;
    bool boolParam(std::string_view name, bool fallback) const;
    std::string stringParam(std::string_view name, const std::string& fallback) const;
    std::string stringParam(std::string_view name) const;
    /// The known value of `name`; fails when it is only known at run time.
    ConstPtr requireConstant(std::string_view name, std::size_t index = 0) const;
};

/// What a kernel factory sees when the program is loaded.
class LoadContext : public InputAccess {
public:
    virtual const Operation& operation() const = 0;
    virtual const ModelConfiguration& configuration() const = 0;
    /// The type the program text declares for input `name` / output `index`.
    virtual const ValueType& declaredInput(std::string_view name, std::size_t index = 0) const = 0;
    virtual const ValueType& declaredOutput(std::size_t index) const = 0;
    virtual std::size_t outputCount() const = 0;
    /// The kernel keeps what it needs of this (constant) input itself, e.g.
    /// weights packed for a matrix kernel; it is not handed over at run time.
    virtual void absorb(std::string_view name) = 0;
};

/// What a kernel sees when a plan is made for concrete input shapes.
class PlanContext : public InputAccess {
public:
    virtual const ValueInfo& input(std::string_view name, std::size_t index = 0) const = 0;
    virtual std::size_t outputCount() const = 0;
    virtual const ValueType& declaredOutput(std::size_t index) const = 0;
    /// Declares output `index`.
    virtual void output(std::size_t index, DType dtype, const Shape& shape) = 0;
    /// Output `index` is input `name` under another shape (same element count and
    /// storage): no copy is made.
    virtual void aliasOutput(std::size_t index, std::string_view name, DType dtype, const Shape& shape) = 0;
    /// Bytes of scratch memory the step needs while it runs (64-byte aligned).
    virtual void scratch(std::size_t bytes) = 0;
    virtual void setState(std::unique_ptr<StepState> state) = 0;
    virtual int threads() const = 0;
};

/// What a kernel sees while it runs.
class RunContext {
public:
    virtual ~RunContext() = default;
    virtual std::size_t count(std::string_view name) const = 0;
    bool has(std::string_view name) const { return count(name) > 0; }
    virtual const Tensor& in(std::string_view name, std::size_t index = 0) const = 0;
    virtual const Tensor& out(std::size_t index) const = 0;
    virtual const StepState* state() const = 0;
    template <class T> const T& stateAs() const { return static_cast<const T&>(*state()); }
    virtual void* scratch() const = 0;
    virtual int threads() const = 0;
};

/// The computation of one operation of a loaded program.
///
/// Thread safety: kernels are immutable after loading; `plan` may run on any
/// thread (plans for new input shapes are made on first use) and `run` on many
/// threads at once, each with its own workspace.
class OpKernel {
public:
    virtual ~OpKernel() = default;
    /// Checks the inputs and declares the outputs for the shapes in `context`.
    virtual void plan(PlanContext& context) const = 0;
    /// Computes the outputs into the memory the plan assigned.
    virtual void run(RunContext& context) const = 0;
    /// For kernels that make constants without computing dense values (weight
    /// decompression, casts of compressed weights): the outputs when every input
    /// is known; empty to fold by running.
    virtual std::vector<ConstPtr> fold(PlanContext& /*context*/) const { return {}; }
    /// True when the outputs depend on the inputs' shapes only (`shape`,
    /// `fill_like`): `fold` then runs as soon as the shapes are known, whether
    /// or not the values are.
    virtual bool foldsFromShapes() const { return false; }
};

using KernelFactory = std::function<std::unique_ptr<OpKernel>(LoadContext&)>;

/// Kernels by operation name.
///
/// Thread safety: filled once on first use; read-only afterwards.
class KernelRegistry {
public:
    static const KernelRegistry& shared();
    const KernelFactory* find(std::string_view op) const;
    std::vector<std::string> names() const;
    void add(std::string op, KernelFactory factory);

private:
    std::vector<std::pair<std::string, KernelFactory>> factories_;
};

/// A factory for a kernel class constructed without arguments.
template <class K> KernelFactory simpleKernel() {
    return [](LoadContext&) -> std::unique_ptr<OpKernel> { return std::make_unique<K>(); };
}

// The operation families; each registers its kernels.
void registerConstantOps(KernelRegistry& registry);
void registerElementwiseOps(KernelRegistry& registry);
void registerActivationOps(KernelRegistry& registry);
void registerLinearOps(KernelRegistry& registry);
void registerConvolutionOps(KernelRegistry& registry);
void registerNormalizationOps(KernelRegistry& registry);
void registerReductionOps(KernelRegistry& registry);
void registerShapeOps(KernelRegistry& registry);
void registerTensorOps(KernelRegistry& registry);
void registerGatherOps(KernelRegistry& registry);
void registerRecurrentOps(KernelRegistry& registry);

}  // namespace tessarine::ml::mil
