#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessarine::ml {

/// Weight quantisation as the compiled-model format stores it (see
/// docs/model-format.md): 8-bit weights with one float32 scale per output row
/// (value = q · scale[row], q in −127...127) and 4-bit weights with one scale per
/// group of `groupSize` consecutive inputs of a row (value = q · scale[row, group],
/// q in −8...7, two values per byte, low nibble first).
///
/// Thread safety: pure functions.

/// A weight matrix [rows, cols] quantised to 8 bits per row.
struct Int8Rows {
    std::int64_t rows = 0, cols = 0;
    std::vector<std::int8_t> values;  // rows × cols
    std::vector<float> scales;        // rows
};

/// Symmetric 8-bit quantisation of each row: scale = max |w| / 127 (1 for an all-zero row).
Int8Rows quantizeRowsInt8(std::span<const float> weights, std::int64_t rows, std::int64_t cols);

/// A weight matrix [rows, cols] quantised to 4 bits in groups along each row.
struct Int4Groups {
    std::int64_t rows = 0, cols = 0, groupSize = 0;
    std::vector<std::uint8_t> packed;  // ceil(rows × cols / 2) bytes
    std::vector<float> scales;         // rows × (cols / groupSize)
};

/// The group size the exporter uses for a row of `cols` inputs: 32 when it
/// divides cols, else the largest divisor of cols below 32.
std::int64_t defaultInt4GroupSize(std::int64_t cols) noexcept;

/// Symmetric 4-bit quantisation per group: scale = max |w| / 7 over the group.
Int4Groups quantizeGroupsInt4(std::span<const float> weights, std::int64_t rows, std::int64_t cols,
                              std::int64_t groupSize);

/// The signed 4-bit value at element `index` of a packed tensor.
inline std::int8_t int4At(const std::uint8_t* packed, std::int64_t index) noexcept {
    const std::uint8_t byte = packed[index >> 1];
    const int nibble = (index & 1) != 0 ? byte >> 4 : byte & 0x0f;
    return static_cast<std::int8_t>(nibble >= 8 ? nibble - 16 : nibble);
}

/// 4-bit groups as 8-bit rows, for the 8-bit kernels: each row gets the scale
/// max(group scales) · 8 / 127 and every value is rounded to that grid. The
/// added error is at most half a step of the new grid, which is 1/16 of the
/// coarsest group's 4-bit step. Throws std::range_error when a row's scale
/// would not be a finite float (group scales near the float maximum).
Int8Rows int4ToInt8Rows(const std::uint8_t* packed, std::span<const float> groupScales, std::int64_t rows,
                        std::int64_t cols, std::int64_t groupSize);

/// Parameters of an asymmetric 8-bit quantisation of activations:
/// x ≈ (q − zeroPoint) · scale with q in 0...255. The range always includes 0.
struct ActivationQuantization {
    float scale = 1.0f;
    std::int32_t zeroPoint = 0;
};

/// The parameters covering [lo, hi] (and 0).
ActivationQuantization activationQuantization(float lo, float hi) noexcept;

/// q[i] = clamp(round(x[i] / scale) + zeroPoint, 0, 255) for n values.
void quantizeActivations(const float* x, std::int64_t n, const ActivationQuantization& q,
                         std::uint8_t* out) noexcept;

/// IEEE single -> bfloat16 (round to nearest even; NaN stays NaN) for n values.
void toBFloat16(const float* x, std::int64_t n, std::uint16_t* out) noexcept;

}  // namespace tessarine::ml
