#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "runtime/FeatureValue.h"

namespace tessarine::ml {

/// A source of named feature values: a model's inputs or its outputs.
///
/// Thread safety: implementations are read concurrently by the runtime while a
/// prediction runs; they must not change during a prediction.
class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    /// The names this provider answers for, sorted.
    virtual std::set<std::string> featureNames() const = 0;
    /// The value for `name`, or none when the provider has no such feature.
    virtual std::optional<FeatureValue> featureValue(std::string_view name) const = 0;

    /// Convenience: the multi-array for `name`, or null when absent or of another type.
    MultiArrayPtr multiArray(std::string_view name) const;
};

/// A provider over a name -> value map. Setting a name that is already present
/// replaces its value in place without allocating, so a provider can be reused
/// as the output of repeated predictions.
class DictionaryFeatureProvider final : public FeatureProvider {
public:
    DictionaryFeatureProvider() = default;
    explicit DictionaryFeatureProvider(std::map<std::string, FeatureValue, std::less<>> values)
        : values_(std::move(values)) {}

    std::set<std::string> featureNames() const override;
    std::optional<FeatureValue> featureValue(std::string_view name) const override;

    void set(std::string_view name, FeatureValue value);
    bool contains(std::string_view name) const { return values_.find(name) != values_.end(); }
    void clear() { values_.clear(); }
    const std::map<std::string, FeatureValue, std::less<>>& values() const noexcept { return values_; }

private:
    std::map<std::string, FeatureValue, std::less<>> values_;
};

}  // namespace tessarine::ml
