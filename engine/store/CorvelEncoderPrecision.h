#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessarine {

/// The weight precision of the v3 encoder. Its raw value is the download
/// "variant" the model store passes for v3. Immutable; use from any thread.
class CorvelEncoderPrecision {
public:
    enum Case { int8, int4 };

    constexpr CorvelEncoderPrecision(Case value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

    /// "int8" or "int4"; any other text (also "INT4") gives none.
    static std::optional<CorvelEncoderPrecision> fromRawValue(std::string_view rawValue) noexcept;
    static std::span<const CorvelEncoderPrecision> allCases() noexcept;

    constexpr Case value() const noexcept { return value_; }
    std::string rawValue() const;
    /// "Encoder.mlmodelc" (int8) or "EncoderInt4.mlmodelc" (int4).
    std::string encoderFileName() const;

    friend constexpr bool operator==(CorvelEncoderPrecision a, CorvelEncoderPrecision b) noexcept {
        return a.value_ == b.value_;
    }

private:
    Case value_;
};

}  // namespace tessarine
