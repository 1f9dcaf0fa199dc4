/*
 * Converts the encoder precision to and from its text form and picks the matching encoder file
 * name.
 */
#include "store/CorvelEncoderPrecision.h"

#include <array>

#include "store/ModelNames.h"

namespace tessarine {

namespace {
constexpr std::array<CorvelEncoderPrecision, 2> kAllCases = {CorvelEncoderPrecision::int8,
                                                             CorvelEncoderPrecision::int4};
}

// Matching is exact and case-sensitive, so "INT8" gives nullopt.
std::optional<CorvelEncoderPrecision> CorvelEncoderPrecision::fromRawValue(std::string_view rawValue) noexcept {
    if (rawValue == "int8") return int8;
    if (rawValue == "int4") return int4;
    return std::nullopt;
}

std::span<const CorvelEncoderPrecision> CorvelEncoderPrecision::allCases() noexcept { return kAllCases; }

// Whatever is not int4 reads as int8, here and in encoderFileName, so a further case needs a
// branch in both.
std::string CorvelEncoderPrecision::rawValue() const { return value_ == int4 ? "int4" : "int8"; }

std::string CorvelEncoderPrecision::encoderFileName() const {
    return std::string(value_ == int4 ? ModelNames::ASR::encoderInt4File : ModelNames::ASR::encoderFile);
}

}  // namespace tessarine
