#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "runtime/MultiArray.h"

namespace tessarine::ml {

enum class FeatureType { multiArray, int64, float64, string };

/// One named input or output of a model: a multi-array (shared, not copied), an
/// integer, a double or a string. A plain value; copying it shares the array.
class FeatureValue {
public:
    FeatureValue(MultiArrayPtr array) : value_(std::move(array)) {}  // NOLINT(google-explicit-constructor)
    static FeatureValue int64(std::int64_t v) { return FeatureValue(v); }
    static FeatureValue float64(double v) { return FeatureValue(v); }
    static FeatureValue string(std::string v) { return FeatureValue(std::move(v)); }

    FeatureType type() const noexcept { return static_cast<FeatureType>(value_.index()); }
    /// The array, or null when the value is not a multi-array.
    const MultiArrayPtr& multiArrayValue() const noexcept;
    std::optional<std::int64_t> int64Value() const noexcept;
    std::optional<double> doubleValue() const noexcept;
    const std::string* stringValue() const noexcept { return std::get_if<std::string>(&value_); }

private:
    explicit FeatureValue(std::int64_t v) : value_(v) {}
    explicit FeatureValue(double v) : value_(v) {}
    explicit FeatureValue(std::string v) : value_(std::move(v)) {}

    std::variant<MultiArrayPtr, std::int64_t, double, std::string> value_;
};

}  // namespace tessarine::ml
