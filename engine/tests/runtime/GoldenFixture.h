#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/FeatureProvider.h"
#include "runtime/Model.h"
#include "runtime/ModelKind.h"
#include "runtime/MultiArray.h"

namespace tessarine::ml::testing {

/// The committed fixtures written by tools/model/make_golden.py (or the directory
/// named by TESSARINE_GOLDEN_DIR).
std::filesystem::path goldenDirectory();
/// models/<name>, e.g. "Encoder.mlmodelc".
std::filesystem::path goldenModel(const std::string& name);

/// One case: the arrays of cases/<name> (inputs and expected outputs).
class GoldenCase {
public:
    explicit GoldenCase(const std::string& name);

    std::vector<std::int64_t> shape(const std::string& tensor) const;
    std::vector<float> floats(const std::string& tensor) const;
    std::vector<std::int32_t> ints(const std::string& tensor) const;
    /// The tensor as a new dense array of its own shape.
    MultiArrayPtr array(const std::string& tensor) const;

private:
    ModelSpec spec_;
};

/// max |actual − expected| over all elements (logical order, strides honoured),
/// divided by max(1, max |expected|): the error relative to the output's scale.
double scaledError(const MultiArray& actual, const std::vector<float>& expected);
double scaledError(const std::vector<float>& actual, const std::vector<float>& expected);

MultiArrayPtr floatArray(std::vector<std::int64_t> shape, const std::vector<float>& values);
MultiArrayPtr intArray(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values);
std::vector<float> toFloats(const MultiArray& array);

}  // namespace tessarine::ml::testing
