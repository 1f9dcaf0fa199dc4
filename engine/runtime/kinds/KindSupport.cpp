/*
 * Turns a model's declared settings and features into checked values while a kind loads, and reads
 * single array elements at prediction time. The typed getters look a name up through value(), test
 * its JSON type and then its range, and route every problem to fail(), which throws. A getter that
 * returns has therefore delivered a usable value. requireFeature applies the same load-time
 * strictness to inputs and outputs, while floatAt and integerAt are noexcept helpers for running
 * kernels.
 */
#include "runtime/kinds/KindSupport.h"

#include <cmath>

#include "runtime/CompiledModelFormat.h"
#include "runtime/ModelError.h"

namespace tessarine::ml::kinds {

HyperParameters::HyperParameters(const ModelSpec& spec) : spec_(spec) {}

void HyperParameters::fail(const std::string& problem) const {
    throw ModelError::loadFailed(spec_.directory / kDescriptionFileName, problem);
}

// Returns a reference into the spec's own JSON, so nothing is copied. The dereference after the
// check is sound only because fail() throws instead of returning.
const nlohmann::json& HyperParameters::value(std::string_view name) const {
    const auto it = spec_.hyperParameters.find(name);
    if (it == spec_.hyperParameters.end()) {
        fail("the " + spec_.description.kind + " hyper-parameter '" + std::string(name) + "' is missing");
    }
    return *it;
}

std::int64_t HyperParameters::integer(std::string_view name, std::int64_t min, std::int64_t max) const {
    const nlohmann::json& v = value(name);
    // The JSON type must be integral, so 3.0 is refused although its value is whole. Both bounds
    // are inclusive.
    if (!v.is_number_integer()) fail("hyper-parameter '" + std::string(name) + "' must be an integer");
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) {
        fail("hyper-parameter '" + std::string(name) + "' is " + std::to_string(n) + ", outside " +
             std::to_string(min) + "..." + std::to_string(max));
    }
    return n;
}

std::int64_t HyperParameters::integer(std::string_view name, std::int64_t min, std::int64_t max,
                                      std::int64_t fallback) const {
    // Only an absent name yields the fallback, which is returned without a range check. A name
    // that is present but malformed or out of range still fails.
    if (!spec_.hyperParameters.contains(name)) return fallback;
    return integer(name, min, max);
}

double HyperParameters::number(std::string_view name) const {
    const nlohmann::json& v = value(name);
    // Integers are accepted too, so 8000 reads as 8000.0. The type test comes first because
    // get<double>() throws a JSON error of its own on a string.
    if (!v.is_number() || !std::isfinite(v.get<double>())) {
        fail("hyper-parameter '" + std::string(name) + "' must be a finite number");
    }
    return v.get<double>();
}

std::string HyperParameters::text(std::string_view name) const {
    const nlohmann::json& v = value(name);
    if (!v.is_string()) fail("hyper-parameter '" + std::string(name) + "' must be a string");
    return v.get<std::string>();
}

std::string HyperParameters::text(std::string_view name, const std::string& fallback) const {
    if (!spec_.hyperParameters.contains(name)) return fallback;
    return text(name);
}

std::vector<std::int64_t> HyperParameters::integers(std::string_view name) const {
    const nlohmann::json& v = value(name);
    std::vector<std::int64_t> out;
    if (v.is_array()) {
        for (const auto& e : v) {
            if (!e.is_number_integer()) break;
            out.push_back(e.get<std::int64_t>());
        }
    }
    // The loop stops at the first non-integer, which leaves the result shorter than the list: [1,
    // "a", 3] gives one element against three and fails. An empty list passes and returns an empty
    // vector.
    if (!v.is_array() || out.size() != v.size()) fail("hyper-parameter '" + std::string(name) + "' must be a list of integers");
    return out;
}

void requireFeature(const ModelSpec& spec, bool input, const std::string& name, DataType type,
                    std::vector<std::int64_t> shape) {
    const FeatureDescription* f = input ? spec.description.input(name) : spec.description.output(name);
    const std::string what = std::string(input ? "input" : "output") + " '" + name + "'";
    const auto file = spec.directory / kDescriptionFileName;
    if (f == nullptr) {
        throw ModelError::loadFailed(file, "a " + spec.description.kind + " model must declare the " + what);
    }
    // Shapes are compared literally, so a -1 in the expected shape matches only a declared -1, not
    // a fixed length.
    if (f->type != FeatureType::multiArray || f->dataType != type || f->shape != shape) {
        throw ModelError::loadFailed(file, what + " is declared as " + std::string(dataTypeName(f->dataType)) + " " +
                                               MultiArray::shapeString(f->shape) + ", but this " +
                                               spec.description.kind + " produces " +
                                               std::string(dataTypeName(type)) + " " +
                                               MultiArray::shapeString(shape));
    }
}

float floatAt(const MultiArray& array, std::int64_t index) noexcept {
    const std::int64_t at = array.offsetOfLinearIndex(index);
    // The expected type is read directly at the strided offset; other types go through value(),
    // which takes the logical index instead.
    switch (array.dataType()) {
        case DataType::float32: return static_cast<const float*>(array.dataPointer())[at];
        default: return static_cast<float>(array.value(index));
    }
}

std::int64_t integerAt(const MultiArray& array, std::int64_t index) noexcept {
    const std::int64_t at = array.offsetOfLinearIndex(index);
    switch (array.dataType()) {
        case DataType::int32: return static_cast<const std::int32_t*>(array.dataPointer())[at];
        default: return static_cast<std::int64_t>(array.value(index));
    }
}

}  // namespace tessarine::ml::kinds
