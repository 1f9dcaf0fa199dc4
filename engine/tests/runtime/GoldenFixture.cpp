/*
 * Reads expected arrays from disk and measures how far a model's output is from them. A case is
 * stored in the same format as a compiled model, so readCompiledModel parses it and GoldenCase
 * copies tensors out of the resulting spec as vectors or arrays. Arrays feed a prediction, whose
 * result goes through toFloats into scaledError.
 */
#include "GoldenFixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "runtime/CompiledModelFormat.h"

namespace tessarine::ml::testing {

std::filesystem::path goldenDirectory() {
    // Another fixture set (e.g. make_golden.py --full-width) can be checked by hand.
    if (const char* other = std::getenv("TESSARINE_GOLDEN_DIR"); other != nullptr && *other != '\0') return other;
    return std::filesystem::path(PROJECT_SOURCE_DIR) / "engine" / "tests" / "runtime" / "golden";
}

std::filesystem::path goldenModel(const std::string& name) { return goldenDirectory() / "models" / name; }

GoldenCase::GoldenCase(const std::string& name) : spec_(readCompiledModel(goldenDirectory() / "cases" / name)) {}

std::vector<std::int64_t> GoldenCase::shape(const std::string& tensor) const { return spec_.weights.tensor(tensor).shape; }

// int32 tensors are converted, so integers beyond 2^24 may be rounded; other types are requested
// as float.
std::vector<float> GoldenCase::floats(const std::string& tensor) const {
    const Tensor& t = spec_.weights.tensor(tensor);
    if (t.type == TensorType::int32) {
        auto v = t.as<std::int32_t>();
        return {v.begin(), v.end()};
    }
    auto v = t.as<float>();
    return {v.begin(), v.end()};
}

// Unlike floats, converts nothing: a tensor of another type throws logic_error.
std::vector<std::int32_t> GoldenCase::ints(const std::string& tensor) const {
    const Tensor& t = spec_.weights.tensor(tensor);
    if (t.type != TensorType::int32) throw std::logic_error(tensor + " is not int32");
    auto v = t.as<std::int32_t>();
    return {v.begin(), v.end()};
}

MultiArrayPtr GoldenCase::array(const std::string& tensor) const {
    const Tensor& t = spec_.weights.tensor(tensor);
    return t.type == TensorType::int32 ? intArray(t.shape, ints(tensor)) : floatArray(t.shape, floats(tensor));
}

std::vector<float> toFloats(const MultiArray& array) {
    std::vector<float> out(static_cast<std::size_t>(array.count()));
    for (std::int64_t i = 0; i < array.count(); ++i) out[i] = static_cast<float>(array.value(i));
    return out;
}

// Expected {4, 2} and actual {4, 2.5} give scale 4, worst 0.5 and a result of 0.125. Two empty
// vectors give 0, and a length mismatch gives infinity.
double scaledError(const std::vector<float>& actual, const std::vector<float>& expected) {
    if (actual.size() != expected.size()) return INFINITY;
    double scale = 1.0, worst = 0.0;
    for (float e : expected) scale = std::max(scale, std::fabs(static_cast<double>(e)));
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double d = std::fabs(static_cast<double>(actual[i]) - expected[i]);
        // Written as a negated test because d <= worst is false for NaN; a NaN output then counts
        // as an infinite error instead of being passed over.
        if (!(d <= worst)) worst = std::isnan(d) ? INFINITY : d;
    }
    return worst / scale;
}

double scaledError(const MultiArray& actual, const std::vector<float>& expected) {
    return scaledError(toFloats(actual), expected);
}

// The copy is bounded by values alone, so values must not hold more elements than shape describes.
MultiArrayPtr floatArray(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    auto a = MultiArray::make(std::move(shape), DataType::float32);
    std::copy(values.begin(), values.end(), a->data<float>());
    return a;
}

MultiArrayPtr intArray(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& values) {
    auto a = MultiArray::make(std::move(shape), DataType::int32);
    std::copy(values.begin(), values.end(), a->data<std::int32_t>());
    return a;
}

}  // namespace tessarine::ml::testing
