#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/DataType.h"
#include "runtime/FeatureValue.h"

namespace tessarine::ml {

/// One declared input or output of a model.
struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::multiArray;
    /// Element type, for multi-array features.
    DataType dataType = DataType::float32;
    /// Shape of multi-array features; -1 marks a dimension of any length.
    std::vector<std::int64_t> shape;
    /// An optional input may be absent; an optional output may not be produced.
    bool optional = false;
    /// Flexible shapes: the allowed sizes of each dimension (empty: any size where
    /// `shape` says -1), or a list of the shapes allowed (empty: not enumerated).
    std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange;  // upper bound -1: unbounded
    std::vector<std::vector<std::int64_t>> enumeratedShapes;

    /// Empty when `value` fits this description, else what is wrong with it
    /// ("has shape [1, 5], expected [1, 240000]").
    std::string mismatch(const FeatureValue& value) const;
};

/// What a loaded model accepts and returns.
struct ModelDescription {
    std::string kind;
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
    std::map<std::string, std::string> metadata;

    const FeatureDescription* input(std::string_view name) const noexcept;
    const FeatureDescription* output(std::string_view name) const noexcept;
    std::set<std::string> inputNames() const;
    std::set<std::string> outputNames() const;
};

}  // namespace tessarine::ml
