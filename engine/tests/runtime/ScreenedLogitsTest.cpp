// The screened output layer against the full 8-bit product over the same
// weights: the best row and every value it computes in full must equal the
// product bit for bit, every row it leaves approximate must lie within its
// margin and below the best, and the best row's probability must stay close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "runtime/Quantization.h"
#include "runtime/VectorMath.h"
#include "runtime/dnnl/Int8MatrixVector.h"
#include "runtime/dnnl/ScreenedLogits.h"

namespace tessarine::ml {
namespace {

using dnnl_rt::Activation;
using dnnl_rt::Int8MatrixVector;
using dnnl_rt::ScreenedLogits;

enum class Input { relu, signedValues, zero };

struct Shape {
    const char* name;
    std::int64_t out, screened, in;
    Input input;
    int inputs;  // random inputs tried
};

std::vector<float> gaussian(std::size_t n, float sigma, std::mt19937& rng) {
    std::normal_distribution<float> dist(0.0f, sigma);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

std::vector<float> inputFor(Input kind, std::int64_t in, std::mt19937& rng) {
    std::vector<float> x = gaussian(static_cast<std::size_t>(in), 1.0f, rng);
    if (kind == Input::relu) {
        for (float& v : x) v = std::max(v, 0.0f);
    } else if (kind == Input::zero) {
        std::fill(x.begin(), x.end(), 0.0f);
    }
    return x;
}

class ScreenedLogitsShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(ScreenedLogitsShapes, BestRowAndFullRowsEqualTheFullProduct) {
    const Shape s = GetParam();
    std::mt19937 rng(11);
    const Int8Rows rows = quantizeRowsInt8(gaussian(static_cast<std::size_t>(s.out * s.in), 0.05f, rng), s.out, s.in);
    const std::vector<float> bias = gaussian(static_cast<std::size_t>(s.out), 0.5f, rng);
    const Int8MatrixVector full(rows, bias);
    const ScreenedLogits screened(rows, bias, s.screened);
    std::vector<float> expected(static_cast<std::size_t>(s.out)), y(expected.size());
    ScreenedLogits::Scratch scratch(s.screened);
    const std::vector<float>& margins = scratch.margins;
    std::int64_t recomputed = 0, steps = 0;
    for (const bool portable : {false, true}) {
        Int8MatrixVector::forcePortableKernel(portable);
        for (const int threads : {1, 2}) {
            std::mt19937 inputs(23);
            for (int i = 0; i < s.inputs; ++i) {
                const std::vector<float> x = inputFor(s.input, s.in, inputs);
                full.forward(x.data(), expected.data(), Activation::none, 1);
                const ScreenedLogits::Result r = screened.forward(x.data(), y.data(), scratch, threads);
                const auto first = expected.begin(), screenedEnd = first + s.screened;
                const std::int64_t best = std::max_element(first, screenedEnd) - first;  // first on ties
                const std::string where = std::string(portable ? "portable" : "vnni") + ", " +
                                          std::to_string(threads) + " threads, input " + std::to_string(i);
                ASSERT_EQ(r.best, best) << where;
                for (std::int64_t o = 0; o < s.out; ++o) {
                    if (o >= s.screened || y[o] == expected[o]) continue;
                    // Left approximate: within its margin, and it could not have been the best.
                    ASSERT_LE(std::fabs(y[o] - expected[o]), margins[o]) << "row " << o << ", " << where;
                    ASSERT_LT(y[o] + margins[o], expected[best]) << "row " << o << ", " << where;
                }
                for (std::int64_t o = s.screened; o < s.out; ++o) ASSERT_EQ(y[o], expected[o]) << "row " << o;
                ASSERT_EQ(y[best], expected[best]) << where;
                // The best row's probability, as the joint reports it.
                const double fullSum = vmath::sumExp(expected.data(), s.screened, expected[best]);
                ASSERT_NEAR(1.0 / r.sumExp, 1.0 / fullSum, 1e-3) << where;
                recomputed += r.recomputed;
                ++steps;
            }
        }
    }
    Int8MatrixVector::forcePortableKernel(false);
    std::printf("%s: %.1f of %lld rows recomputed per step\n", s.name, static_cast<double>(recomputed) / steps,
                static_cast<long long>(s.screened));
    if (s.input == Input::relu && s.screened >= 4096) {
        // The point of screening: most rows are never read in 8 bits.
        EXPECT_LT(recomputed, steps * s.screened / 8) << recomputed / steps << " rows recomputed per step";
    }
}

const Shape kShapes[] = {
    {"vocabulary", 8198, 8193, 640, Input::relu, 12},
    {"odd_sizes_signed_input", 101, 96, 203, Input::signedValues, 40},
    {"narrow_rows", 37, 37, 5, Input::signedValues, 40},
    {"zero_input", 300, 295, 64, Input::zero, 1},
};
INSTANTIATE_TEST_SUITE_P(Shapes, ScreenedLogitsShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& shape) { return std::string(shape.param.name); });

TEST(ScreenedLogits, EqualLargestRowsGoToTheFirst) {
    std::mt19937 rng(3);
    const std::int64_t out = 64, in = 48;
    std::vector<float> w = gaussian(static_cast<std::size_t>(out * in), 0.05f, rng);
    std::vector<float> bias(static_cast<std::size_t>(out), 0.0f);
    std::mt19937 inputs(5);
    const std::vector<float> x = inputFor(Input::relu, in, inputs);
    // Rows 9 and 40 are the same row, made the largest by a bias no other row has.
    std::copy(w.begin() + 9 * in, w.begin() + 10 * in, w.begin() + 40 * in);
    bias[9] = bias[40] = 100.0f;
    const ScreenedLogits screened(quantizeRowsInt8(w, out, in), bias, out);
    std::vector<float> y(static_cast<std::size_t>(out));
    ScreenedLogits::Scratch scratch(out);
    const ScreenedLogits::Result r = screened.forward(x.data(), y.data(), scratch, 1);
    EXPECT_EQ(r.best, 9);
    EXPECT_EQ(y[9], y[40]);
}

}  // namespace
}  // namespace tessarine::ml
