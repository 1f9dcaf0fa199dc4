/*
 * Kernels read their load-time and plan-time parameters through typed getters that all go through
 * requireConstant, and the registry maps operation names to the factories that make those kernels.
 * A getter checks kind and element count before it reads a value, and reports problems through
 * `fail`, which does not return. The registry is filled and sorted once, and lookups then rely on
 * that order.
 */
#include "runtime/mil/OpKernel.h"

#include <algorithm>
#include <cmath>

namespace tessarine::ml::mil {

ConstPtr InputAccess::requireConstant(std::string_view name, std::size_t index) const {
    // The count is tested first because `constant` returns null both for an absent input and for
    // one computed at run time, and the two need different messages.
    if (count(name) <= index) fail("input '" + std::string(name) + "' is missing");
    ConstPtr c = constant(name, index);
    if (!c) fail("input '" + std::string(name) + "' must be known before running (it depends on the model's inputs)");
    return c;
}

std::int64_t InputAccess::intParam(std::string_view name) const {
    const ConstPtr c = requireConstant(name);
    if (c->isString() || c->count() != 1) fail("input '" + std::string(name) + "' must be a single number");
    const double v = c->number(0);
    // Converting NaN or infinity to an integer is undefined, so both are rejected first. The cast
    // below cuts toward zero: 2.7 becomes 2 and -2.7 becomes -2.
    if (!std::isfinite(v)) fail("input '" + std::string(name) + "' is not finite");
    return static_cast<std::int64_t>(v);
}

std::int64_t InputAccess::intParam(std::string_view name, std::int64_t fallback) const {
    // The fallback covers an absent input only; one that is present but not known before running
    // still fails.
    return has(name) ? intParam(name) : fallback;
}

std::vector<std::int64_t> InputAccess::intsParam(std::string_view name) const {
    const ConstPtr c = requireConstant(name);
    if (c->isString()) fail("input '" + std::string(name) + "' must hold numbers");
    return c->integers();
}

std::optional<std::vector<std::int64_t>> InputAccess::intsParamIfPresent(std::string_view name) const {
    if (!has(name)) return std::nullopt;
    return intsParam(name);
}

double InputAccess::floatParam(std::string_view name) const {
    const ConstPtr c = requireConstant(name);
    if (c->isString() || c->count() != 1) fail("input '" + std::string(name) + "' must be a single number");
    return c->number(0);
}

double InputAccess::floatParam(std::string_view name, double fallback) const {
    return has(name) ? floatParam(name) : fallback;
}

bool InputAccess::boolParam(std::string_view name, bool fallback) const {
    if (!has(name)) return fallback;
    const ConstPtr c = requireConstant(name);
    if (c->isString() || c->count() != 1) fail("input '" + std::string(name) + "' must be a single bool");
    return c->number(0) != 0.0;
}

std::string InputAccess::stringParam(std::string_view name) const {
    const ConstPtr c = requireConstant(name);
    if (!c->isString() || c->strings().size() != 1) fail("input '" + std::string(name) + "' must be a string");
    return c->strings().front();
}

std::string InputAccess::stringParam(std::string_view name, const std::string& fallback) const {
    return has(name) ? stringParam(name) : fallback;
}

const KernelRegistry& KernelRegistry::shared() {
    // Initialization of a local static runs once even when several threads arrive together. The
    // object is never deleted, so references to it stay valid until the process ends.
    static const KernelRegistry* registry = [] {
        auto* r = new KernelRegistry();
        registerConstantOps(*r);
        registerElementwiseOps(*r);
        registerActivationOps(*r);
        registerLinearOps(*r);
        registerConvolutionOps(*r);
        registerNormalizationOps(*r);
        registerReductionOps(*r);
        registerShapeOps(*r);
        registerTensorOps(*r);
        registerGatherOps(*r);
        registerRecurrentOps(*r);
        // `find` does a binary search, so this must come after the last registration. Equal names
        // would both be kept, with no guarantee which one is found.
        std::sort(r->factories_.begin(), r->factories_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return r;
    }();
    return *registry;
}

const KernelFactory* KernelRegistry::find(std::string_view op) const {
    auto it = std::lower_bound(factories_.begin(), factories_.end(), op,
                               [](const auto& entry, std::string_view key) { return entry.first < key; });
    // The search yields the first name not less than `op`, which may be a different one: with only
    // "add" and "mul" present, "exp" lands on "mul".
    if (it == factories_.end() || it->first != op) return nullptr;
    return &it->second;
}

std::vector<std::string> KernelRegistry::names() const {
    std::vector<std::string> names;
    for (const auto& entry : factories_) names.push_back(entry.first);
    return names;
}

// Appends without restoring the sort order, so entries added to a registry must be sorted before
// `find` is used.
void KernelRegistry::add(std::string op, KernelFactory factory) { factories_.emplace_back(std::move(op), std::move(factory)); }

}  // namespace tessarine::ml::mil
