/*
 * Describes what a model accepts and returns, and checks actual values against it. The check goes
 * from coarse to fine, from feature type to element type, then declared shape, then the enumerated
 * shapes or the ranges, and the first failure becomes the message. An empty string means the value
 * fits, and the text is phrased so that a caller can put the feature's name in front of it.
 */
#include "runtime/ModelDescription.h"

#include <algorithm>

namespace tessarine::ml {

namespace {

std::string_view featureTypeName(FeatureType type) {
    switch (type) {
        case FeatureType::multiArray: return "multi-array";
        case FeatureType::int64: return "int64";
        case FeatureType::float64: return "double";
        case FeatureType::string: return "string";
    }
    return "unknown";
}

std::string declaredShape(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k > 0) s += ", ";
        // Any negative length prints as N, so a declared shape of -1 and 80 reads "[N, 80]".
        s += shape[k] < 0 ? std::string("N") : std::to_string(shape[k]);
    }
    return s + "]";
}

}  // namespace

std::string FeatureDescription::mismatch(const FeatureValue& value) const {
    if (value.type() != type) {
        return "is a " + std::string(featureTypeName(value.type())) + ", expected a " +
               std::string(featureTypeName(type));
    }
    if (type != FeatureType::multiArray) return {};
    const MultiArrayPtr& array = value.multiArrayValue();
    // A value can have the multi-array type and still hold a null pointer, which the checks below
    // would dereference.
    if (!array) return "is an empty multi-array value";
    if (array->dataType() != dataType) {
        return "has type " + std::string(dataTypeName(array->dataType())) + ", expected " +
               std::string(dataTypeName(dataType));
    }
    // Rank is compared first, and its result guards the loop, so a shorter array is never indexed
    // past its end. A declared [1, -1] accepts [1, 5] but refuses [2, 5] and [5].
    bool shapeOk = array->rank() == shape.size();
    for (std::size_t k = 0; shapeOk && k < shape.size(); ++k) {
        shapeOk = shape[k] < 0 || shape[k] == array->shape()[k];
    }
    if (!shapeOk) return "has shape " + MultiArray::shapeString(array->shape()) + ", expected " + declaredShape(shape);
    // Once shapes are enumerated they decide alone: this block returns either way, and the ranges
    // further down are not consulted.
    if (!enumeratedShapes.empty()) {
        for (const auto& allowed : enumeratedShapes) {
            if (std::equal(allowed.begin(), allowed.end(), array->shape().begin(), array->shape().end())) return {};
        }
        std::string list;
        for (const auto& allowed : enumeratedShapes) list += (list.empty() ? "" : " or ") + MultiArray::shapeString(allowed);
        return "has shape " + MultiArray::shapeString(array->shape()) + ", expected " + list;
    }
    if (shapeRange.size() == array->rank()) {
        for (std::size_t k = 0; k < shapeRange.size(); ++k) {
            const auto [lo, hi] = shapeRange[k];
            const std::int64_t d = array->shape()[k];
            // Both bounds are inclusive and a negative upper bound means no limit. With the range
            // 1 to 512, a length of 513 in dimension 0 gives "has 513 in dimension 0, expected
            // 1...512"; with 1 and -1 it passes.
            if (d < lo || (hi >= 0 && d > hi)) {
                return "has " + std::to_string(d) + " in dimension " + std::to_string(k) + ", expected " +
                       std::to_string(lo) + "..." + (hi >= 0 ? std::to_string(hi) : std::string(""));
            }
        }
    }
    return {};
}

// Scans in declaration order, so the first of two equal names wins. The pointer refers into the
// vector and is valid only until that vector is changed or destroyed.
const FeatureDescription* ModelDescription::input(std::string_view name) const noexcept {
    for (const auto& f : inputs) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

const FeatureDescription* ModelDescription::output(std::string_view name) const noexcept {
    for (const auto& f : outputs) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

std::set<std::string> ModelDescription::inputNames() const {
    std::set<std::string> names;
    for (const auto& f : inputs) names.insert(f.name);
    return names;
}

std::set<std::string> ModelDescription::outputNames() const {
    std::set<std::string> names;
    for (const auto& f : outputs) names.insert(f.name);
    return names;
}

}  // namespace tessarine::ml
