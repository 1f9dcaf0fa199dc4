/*
 * Turns constant operands into the matrices and vectors the dnnl kernels take. Both weight
 * functions choose between int8 rows and float32 values according to how the constant is stored,
 * and the transposing one reorders the values first. An optional bias is checked for length before
 * its floats are handed out.
 */
#include "runtime/mil/ops/WeightLoading.h"

namespace tessarine::ml::mil::ops {

dnnl_rt::WeightMatrix weightMatrix(const ConstValue& weight, std::int64_t rows) {
    // With rows at zero or below, cols becomes 0 instead of dividing by zero.
    const std::int64_t cols = rows > 0 ? weight.count() / rows : 0;
    if (const CompressedWeight* c = weight.compressed()) {
        // An empty result from int8Rows falls through to the float path below.
        if (auto q = c->int8Rows(rows)) return dnnl_rt::WeightMatrix::fromInt8(std::move(*q));
    }
    return dnnl_rt::WeightMatrix::fromFloats(weight.floatValues(), rows, cols);
}

dnnl_rt::WeightMatrix transposedWeightMatrix(const ConstValue& weight, std::int64_t k, std::int64_t n) {
    const std::vector<float> values = weight.floatValues();
    std::vector<float> t(values.size());
    for (std::int64_t i = 0; i < k; ++i) {
        // Element (i, j) moves from i * n + j to j * k + i. With k = 2 and n = 3, element (0, 2)
        // goes from index 2 to index 4.
        for (std::int64_t j = 0; j < n; ++j) t[static_cast<std::size_t>(j * k + i)] = values[static_cast<std::size_t>(i * n + j)];
    }
    if (weight.compressed() != nullptr && weight.compressed()->storedAsIntegers()) {
        // Stored as integers: keep the integer arithmetic, requantised per output row.
        return dnnl_rt::WeightMatrix::fromInt8(quantizeRowsInt8(t, n, k));
    }
    return dnnl_rt::WeightMatrix::fromFloats(std::move(t), n, k);
}

std::vector<float> biasValues(const InputAccess& ctx, const char* name, std::int64_t count) {
    // Absence is not an error here: the caller sees an empty vector.
    if (!ctx.has(name)) return {};
    const ConstPtr b = ctx.requireConstant(name);
    if (b->isString() || b->count() != count) ctx.fail(std::string(name) + " must have " + std::to_string(count) + " values");
    return b->floatValues();
}

}  // namespace tessarine::ml::mil::ops
