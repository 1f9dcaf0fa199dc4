/*
 * Reads typed values out of a feature's variant and looks features up by name. A missing feature
 * or a value of another type gives an empty result, not an exception.
 */
#include "runtime/FeatureProvider.h"

namespace tessarine::ml {

const MultiArrayPtr& FeatureValue::multiArrayValue() const noexcept {
    // Gives the returned reference something that outlives the call when the value holds no array.
    static const MultiArrayPtr none;
    const auto* array = std::get_if<MultiArrayPtr>(&value_);
    return array != nullptr ? *array : none;
}

std::optional<std::int64_t> FeatureValue::int64Value() const noexcept {
    if (const auto* v = std::get_if<std::int64_t>(&value_)) return *v;
    return std::nullopt;
}

std::optional<double> FeatureValue::doubleValue() const noexcept {
    if (const auto* v = std::get_if<double>(&value_)) return *v;
    return std::nullopt;
}

// Null can mean that the feature is absent or that it is not an array.
MultiArrayPtr FeatureProvider::multiArray(std::string_view name) const {
    auto value = featureValue(name);
    if (!value) return nullptr;
    return value->multiArrayValue();
}

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
    std::set<std::string> names;
    for (const auto& entry : values_) names.insert(entry.first);
    return names;
}

std::optional<FeatureValue> DictionaryFeatureProvider::featureValue(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// Replaces an existing value in place, so a key string is built only for a new name.
void DictionaryFeatureProvider::set(std::string_view name, FeatureValue value) {
    auto it = values_.find(name);
    if (it != values_.end()) {
        it->second = std::move(value);
    } else {
        values_.emplace(std::string(name), std::move(value));
    }
}

}  // namespace tessarine::ml
