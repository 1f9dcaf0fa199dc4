#pragma once

#include <vector>

#include "runtime/dnnl/WeightMatrix.h"
#include "runtime/mil/OpKernel.h"

namespace tessarine::ml::mil::ops {

/// A constant weight as a matrix of `rows` rows for the matrix kernels: 8-bit
/// rows when it is stored as integers with scales (computed with the integer
/// kernels, never widened to float), float32 values otherwise.
dnnl_rt::WeightMatrix weightMatrix(const ConstValue& weight, std::int64_t rows);

/// The same for the transpose of a [k, n] weight (a matmul's constant right operand).
dnnl_rt::WeightMatrix transposedWeightMatrix(const ConstValue& weight, std::int64_t k, std::int64_t n);

/// A constant bias of `count` float values (empty when absent).
std::vector<float> biasValues(const InputAccess& ctx, const char* name, std::int64_t count);

}  // namespace tessarine::ml::mil::ops
