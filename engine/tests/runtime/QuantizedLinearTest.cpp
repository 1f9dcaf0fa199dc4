// The arithmetic behind Linear for each weight storage and call shape, against a
// float64 product over the same (dequantised) weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <random>
#include <vector>

#include "runtime/Quantization.h"
#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/dnnl/Linear.h"

namespace tessarine::ml {
namespace {

using dnnl_rt::Activation;
using dnnl_rt::Linear;
using dnnl_rt::LinearOptions;
using dnnl_rt::WeightMatrix;

// Values depend only on n, bound and seed, so a test can call this twice to get the same data, as
// the bias check for vanishing inputs does.
std::vector<float> uniform(std::size_t n, float bound, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-bound, bound);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// y = act(x Wᵀ + b) in double, rows of x `ldx` apart.
std::vector<double> reference(const std::vector<float>& w, const std::vector<float>& b, const std::vector<float>& x,
                              std::int64_t rows, std::int64_t out, std::int64_t in, std::int64_t ldx,
                              Activation activation) {
    std::vector<double> y(static_cast<std::size_t>(rows * out));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t o = 0; o < out; ++o) {
            double s = b.empty() ? 0.0 : b[o];
            // w is row-major with one row of `in` weights per output. Only the first `in` values
            // of each x row count; the ldx - in values behind them are skipped. The cast makes the
            // product a double one.
            for (std::int64_t k = 0; k < in; ++k) s += static_cast<double>(w[o * in + k]) * x[r * ldx + k];
            if (activation == Activation::relu) s = std::max(s, 0.0);
            // silu is s times the sigmoid of s: s = 0 gives 0 / 2 = 0, and a large s comes out
            // almost unchanged.
            if (activation == Activation::silu) s = s / (1.0 + std::exp(-s));
            y[r * out + o] = s;
        }
    }
    return y;
}

// max |actual − expected| / max(1e-3, max |expected|) over rows × out, actual rows `ldy` apart.
double relativeError(const std::vector<float>& actual, const std::vector<double>& expected, std::int64_t rows,
                     std::int64_t out, std::int64_t ldy) {
    // The floor of 1e-3 avoids dividing by zero when all expected values are 0. With a peak of 2
    // and a worst difference of 0.01 the result is 0.005.
    double peak = 1e-3, worst = 0.0;
    for (double e : expected) peak = std::max(peak, std::fabs(e));
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t o = 0; o < out; ++o) {
            worst = std::max(worst, std::fabs(actual[r * ldy + o] - expected[r * out + o]));
        }
    }
    return worst / peak;
}

// Rounding to the nearest code is off by at most half a step, and the extra 1e-7 covers float
// rounding. The 48 columns split into two groups of 24, so each row has one int8 scale and two
// int4 scales.
TEST(Quantization, RowsAndGroupsRoundTripWithinHalfAStep) {
    const std::int64_t rows = 5, cols = 48;
    std::vector<float> w = uniform(rows * cols, 0.3f, 1);
    std::fill(w.begin() + cols, w.begin() + 2 * cols, 0.0f);  // an all-zero row keeps a usable scale
    const Int8Rows q8 = quantizeRowsInt8(w, rows, cols);
    const std::int64_t group = defaultInt4GroupSize(cols);
    EXPECT_EQ(group, 24);
    const Int4Groups q4 = quantizeGroupsInt4(w, rows, cols, group);
    // Turns the group scales into one scale per row, the form WeightMatrix::fromInt8 takes, at the
    // cost of a second rounding that is bounded separately below.
    const Int8Rows widened = int4ToInt8Rows(q4.packed.data(), q4.scales, rows, cols, group);
    for (std::int64_t r = 0; r < rows; ++r) {
        EXPECT_GT(q8.scales[r], 0.0f);
        for (std::int64_t c = 0; c < cols; ++c) {
            const std::int64_t i = r * cols + c;
            // Row 1, column 30 uses scale 1 × 2 + 30 / 24 = 3.
            const float s4 = q4.scales[r * (cols / group) + c / group];
            EXPECT_LE(std::fabs(q8.values[i] * q8.scales[r] - w[i]), 0.5f * q8.scales[r] + 1e-7f);
            EXPECT_LE(std::fabs(int4At(q4.packed.data(), i) * s4 - w[i]), 0.5f * s4 + 1e-7f);
            // Widening adds at most half a step of the row's new grid.
            EXPECT_LE(std::fabs(widened.values[i] * widened.scales[r] - int4At(q4.packed.data(), i) * s4),
                      0.5f * widened.scales[r] + 1e-7f);
        }
    }
}

// Found by fuzzing model files: finite group scales near the float maximum
// made the widened row scale infinite and the rounded values NaN.
TEST(Quantization, WideningExtremeGroupScalesIsAnErrorOrExact) {
    // The low four bits come first: 0x7f holds -1, then 7. With groups of 2, the first scale
    // covers -1 and 7 and the second covers 1 and -8.
    const std::uint8_t packed[] = {0x7f, 0x81};  // 4-bit values -1, 7, 1, -8
    const float huge = std::numeric_limits<float>::max();
    const float hugeScales[] = {huge, huge / 2};
    // 7 × huge and -8 × huge / 2 both overflow a float, so the call must throw rather than return
    // infinite or NaN results.
    EXPECT_THROW(int4ToInt8Rows(packed, hugeScales, 1, 4, 2), std::range_error);

    const float tiny = std::numeric_limits<float>::denorm_min();
    // The second group's scale of 0 makes its values 0 whatever the codes 1 and -8 say, so they
    // must widen to 0. The other group's peak, 7 × denorm_min, would round to zero if divided by
    // 127.
    const float tinyScales[] = {tiny, 0.0f};
    const Int8Rows rows = int4ToInt8Rows(packed, tinyScales, 1, 4, 2);
    for (const std::int8_t v : rows.values) EXPECT_LE(std::abs(static_cast<int>(v)), 127);
    EXPECT_EQ(rows.values[2], 0);
    EXPECT_EQ(rows.values[3], 0);
}

TEST(Quantization, ActivationGridHoldsZeroExactlyAndCoversTheRange) {
    struct Case { float lo, hi; };
    // A range on one side of zero has to be stretched to take zero in, e.g. 0.5...2 to 0...2, or
    // zero would have no code. The last case has no width at all.
    for (const Case c : {Case{-1.0f, 3.0f}, Case{0.5f, 2.0f}, Case{-4.0f, -1.0f}, Case{0.0f, 0.0f}}) {
        SCOPED_TRACE(std::to_string(c.lo) + "..." + std::to_string(c.hi));
        const ActivationQuantization q = activationQuantization(c.lo, c.hi);
        const float values[] = {c.lo, c.hi, 0.0f, 0.5f * (c.lo + c.hi)};
        std::uint8_t codes[4];
        quantizeActivations(values, 4, q, codes);
        // Exact equality, with no tolerance: zero must land on the zero point itself.
        EXPECT_EQ((static_cast<int>(codes[2]) - q.zeroPoint) * q.scale, 0.0f);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR((static_cast<int>(codes[i]) - q.zeroPoint) * q.scale, values[i], 0.5f * q.scale + 1e-6f);
        }
    }
}

// The conversions run 16 values at a time with a masked tail: every length up to
// a few vectors, with the awkward values at every lane, and nothing written past n.
TEST(Quantization, ConversionsGiveTheSameCodesAtEveryLengthAndLane) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Codes are x / 0.5 rounded to nearest, plus 10, held to 0...255: 1.2 gives 2.4, so 2 + 10 =
    // 12, and 123 gives 256, so 255. NaN maps to 0.
    const ActivationQuantization q{0.5f, 10};
    struct Code { float x; std::uint8_t code; };
    const Code codes[] = {{0.0f, 10},   {0.5f, 11},    {-5.0f, 0},  {-5.2f, 0},   {122.5f, 255}, {123.0f, 255},
                          {1.2f, 12},   {1.3f, 13},    {-1.2f, 8},  {-1.3f, 7},   {1e30f, 255},  {-1e30f, 0},
                          {kInf, 255},  {-kInf, 0},    {kNaN, 0},   {1e-40f, 10}, {60.1f, 130}};
    struct Half { float x; std::uint16_t bits; };
    // bfloat16 keeps 7 fraction bits, so values just above 1 lie 2^-7 apart and 2^-8 is half that
    // gap; adding 2^-20 breaks the tie upwards.
    const Half halves[] = {
        {1.0f, 0x3f80},
        {1.0f + 0x1p-8f, 0x3f80},        // halfway, to the even neighbour below
        {1.0f + 3 * 0x1p-8f, 0x3f82},    // halfway, to the even neighbour above
        {1.0f + 0x1p-8f + 0x1p-20f, 0x3f81},
        {-1.5f, 0xbfc0},
        {std::numeric_limits<float>::denorm_min(), 0x0000},
        {std::numeric_limits<float>::max(), 0x7f80},  // rounds up to infinity
        {kInf, 0x7f80},
        {-kInf, 0xff80},
        {-0.0f, 0x8000},
        {kNaN, 0x7fc0},
    };
    constexpr std::uint8_t kGuard = 0xa5;
    for (std::int64_t n = 0; n <= 50; ++n) {
        SCOPED_TRACE("n = " + std::to_string(n));
        std::vector<float> x(static_cast<std::size_t>(n));
        // Sixteen extra slots filled with a guard show a write past n. With n = 0 nothing but the
        // guard is checked.
        std::vector<std::uint8_t> out(static_cast<std::size_t>(n) + 16, kGuard);
        const std::size_t kinds = std::size(codes);
        // Adding n shifts the list by one for each length, so a lane gets the next value each
        // time: with 17 codes, lane 0 takes codes[3] at n = 20.
        for (std::int64_t i = 0; i < n; ++i) x[i] = codes[(i + n) % kinds].x;
        quantizeActivations(x.data(), n, q, out.data());
        for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], codes[(i + n) % kinds].code) << "x = " << x[i];
        for (auto i = static_cast<std::size_t>(n); i < out.size(); ++i) ASSERT_EQ(out[i], kGuard);

        std::vector<std::uint16_t> bits(static_cast<std::size_t>(n) + 16, kGuard);
        const std::size_t kindsHalf = std::size(halves);
        for (std::int64_t i = 0; i < n; ++i) x[i] = halves[(i + n) % kindsHalf].x;
        toBFloat16(x.data(), n, bits.data());
        for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(bits[i], halves[(i + n) % kindsHalf].bits) << "x = " << x[i];
        for (auto i = static_cast<std::size_t>(n); i < bits.size(); ++i) ASSERT_EQ(bits[i], kGuard);
    }
}

// One call's size: `rows` inputs of length `in` against an out × in matrix, with the thread count
// used for both the scope and the call.
struct Shape {
    std::int64_t rows, out, in;
    bool bias;
    Activation activation;
    int threads;
};

// Shapes with rows and inputs that are not multiples of the kernels' blocks, one
// large enough to be split over threads, and all activations.
const Shape kShapes[] = {
    {1, 37, 29, true, Activation::none, 1},   {1, 2560, 640, true, Activation::none, 2},
    {1, 64, 100, false, Activation::relu, 1}, {7, 50, 33, true, Activation::silu, 2},
    {96, 256, 192, true, Activation::none, 2}, {3, 16, 8, false, Activation::none, 1},
};

// How the weights are stored and computed. int4 has an effect only with quantise set, and name
// ends up in the test's name.
struct Storage {
    const char* name;
    bool quantise;
    bool int4;
    FloatCompute compute;
    double tolerance;  // relative to the output's peak, against the dequantised weights
    dnnl_rt::ActivationRange range = dnnl_rt::ActivationRange::wholeInput;
};

// Against the weights the kernel really holds (dequantised), what is left is the
// input's quantisation (8 bits over its range) or bfloat16 rounding.
const Storage kStorages[] = {
    {"float32", false, false, FloatCompute::float32, 1e-5},
    {"bfloat16", false, false, FloatCompute::bfloat16, 2e-2},
    {"int8", true, false, FloatCompute::float32, 2e-2},
    {"int4", true, true, FloatCompute::float32, 2e-2},
    {"int8_each_row", true, false, FloatCompute::float32, 2e-2, dnnl_rt::ActivationRange::eachRow},
};

class LinearArithmetic : public ::testing::TestWithParam<Storage> {};

TEST_P(LinearArithmetic, ManyRowsAndStepsMatchTheProductOfTheStoredWeights) {
    const Storage storage = GetParam();
    for (const Shape& s : kShapes) {
        for (const bool steps : {false, true}) {
            SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.in) + "->" + std::to_string(s.out) +
                         (steps ? " steps" : " rows"));
            const std::vector<float> w = uniform(static_cast<std::size_t>(s.out * s.in), 0.2f, 2);
            const std::vector<float> b = s.bias ? uniform(static_cast<std::size_t>(s.out), 0.5f, 3) : std::vector<float>{};
            WeightMatrix matrix = WeightMatrix::fromFloats(w, s.out, s.in);
            // The weights the reference uses: w itself, or w after quantisation, so that the
            // tolerance leaves out the weights' own rounding error.
            std::vector<float> stored = w;
            if (storage.quantise) {
                const std::int64_t g = defaultInt4GroupSize(s.in);
                const Int4Groups q4 = quantizeGroupsInt4(w, s.out, s.in, g);
                Int8Rows rows = storage.int4 ? int4ToInt8Rows(q4.packed.data(), q4.scales, s.out, s.in, g)
                                             : quantizeRowsInt8(w, s.out, s.in);
                // Must come before the move below, which gives rows away. i / in is the row, and
                // so the index of its scale.
                for (std::int64_t i = 0; i < s.out * s.in; ++i) stored[i] = rows.values[i] * rows.scales[i / s.in];
                matrix = WeightMatrix::fromInt8(std::move(rows));
            }
            LinearOptions options;
            options.steps = steps;
            options.floatCompute = storage.compute;
            options.activationRange = storage.range;
            const Linear linear = Linear::create(matrix, b, options);
            if (!steps) {
                // Without native support a bfloat16 request is carried out in float32.
                const bool bf16 = storage.compute == FloatCompute::bfloat16 && dnnl_rt::cpuHasNativeBFloat16();
                EXPECT_EQ(linear.arithmetic(), storage.quantise ? "int8" : bf16 ? "bfloat16" : "float32");
            }
            // Strided rows in and out, as the attention's views are.
            const std::int64_t ldx = s.in + 3, ldy = s.out + 5;
            const std::vector<float> x = uniform(static_cast<std::size_t>(s.rows * ldx), 1.5f, 4);
            std::vector<float> y(static_cast<std::size_t>(s.rows * ldy), -7.0f);
            dnnl_rt::ThreadCountScope scope(s.threads);
            linear.forward(x.data(), s.rows, y.data(), s.activation, s.threads, ldx, ldy);
            const auto expected = reference(stored, b, x, s.rows, s.out, s.in, ldx, s.activation);
            EXPECT_LE(relativeError(y, expected, s.rows, s.out, ldy), storage.tolerance);
            // Index out is the first of the five gap values behind row 0, still holding the -7
            // that y was filled with.
            EXPECT_EQ(y[s.out], -7.0f) << "the gap between output rows is left alone";
        }
    }
}

// The storage's name becomes the test's suffix, e.g. int8_each_row, so names must stay unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Storages, LinearArithmetic, ::testing::ValuesIn(kStorages),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(LinearArithmetic, RowsQuantisedEachOverItsOwnRangeDoNotDependOnTheOtherRows) {
    // A fixed window: the first rows are an utterance, the rest padding whose
    // values must not change the utterance's results.
    const std::int64_t rows = 40, valid = 13, out = 96, in = 200;
    const std::vector<float> w = uniform(static_cast<std::size_t>(out * in), 0.2f, 8);
    const Linear linear = [&] {
        LinearOptions options;
        options.activationRange = dnnl_rt::ActivationRange::eachRow;
        return Linear::create(WeightMatrix::fromInt8(quantizeRowsInt8(w, out, in)), uniform(static_cast<std::size_t>(out), 0.5f, 9),
                              options);
    }();
    std::vector<float> quiet = uniform(static_cast<std::size_t>(rows * in), 1.0f, 10);
    std::vector<float> loud = quiet;
    // Rows 13 to 39 grow to ±50 while the first 13 stay within ±1. One range for the whole call
    // would make the step about 50 times coarser for them and change their results.
    for (std::int64_t i = valid * in; i < rows * in; ++i) loud[i] *= 50.0f;
    std::vector<float> a(static_cast<std::size_t>(rows * out)), b(a.size()), alone(static_cast<std::size_t>(valid * out));
    for (const int threads : {1, 2}) {
        dnnl_rt::ThreadCountScope scope(threads);
        linear.forward(quiet.data(), rows, a.data(), Activation::silu, threads);
        linear.forward(loud.data(), rows, b.data(), Activation::silu, threads);
        linear.forward(quiet.data(), valid, alone.data(), Activation::silu, threads);
        for (std::int64_t i = 0; i < valid * out; ++i) {
            // Exact equality: neither louder padding nor leaving it out may change a single value.
            ASSERT_EQ(a[i], b[i]) << "row " << i / out << " with " << threads << " threads";
            ASSERT_EQ(a[i], alone[i]) << "row " << i / out << " with " << threads << " threads";
        }
    }
}

TEST(LinearArithmetic, Int8RowsOfVanishingInputsGiveTheBias) {
    // The bias of an 8-bit product over many rows is divided by the call's input
    // scale; inputs at or near zero must still give the bias, not inf or NaN.
    const std::int64_t rows = 6, out = 40, in = 64;
    const Linear linear = Linear::create(WeightMatrix::fromInt8(quantizeRowsInt8(uniform(out * in, 0.2f, 11), out, in)),
                                         uniform(out, 0.5f, 12));
    ASSERT_EQ(linear.arithmetic(), "int8");
    const std::vector<float> bias = uniform(out, 0.5f, 12);
    for (const float value : {0.0f, 1e-30f, -1e-38f, std::numeric_limits<float>::denorm_min()}) {
        SCOPED_TRACE(value);
        std::vector<float> x(rows * in, value), y(rows * out, -7.0f);
        // One value of opposite sign makes the input range span both sides of zero; for 0 it is
        // just -0.
        x[3] = -value;
        linear.forward(x.data(), rows, y.data(), Activation::none, 1);
        for (std::int64_t r = 0; r < rows; ++r) {
            for (std::int64_t n = 0; n < out; ++n) EXPECT_NEAR(y[r * out + n], bias[n], 1e-6f) << r << "," << n;
        }
    }
}

TEST(Int8MatrixVector, VnniAndPortableKernelsAgree) {
    // Both sizes are odd, so blocks of 2, 4, 8 or 16 leave a remainder in either direction.
    const std::int64_t out = 77, in = 203;
    const Int8Rows rows = quantizeRowsInt8(uniform(static_cast<std::size_t>(out * in), 0.2f, 5), out, in);
    const dnnl_rt::Int8MatrixVector kernel(rows, uniform(static_cast<std::size_t>(out), 0.5f, 6));
    const std::vector<float> x = uniform(static_cast<std::size_t>(in), 2.0f, 7);
    std::vector<float> fast(static_cast<std::size_t>(out)), portable(static_cast<std::size_t>(out));
    kernel.forward(x.data(), fast.data(), Activation::silu, 1);
    // The switch is static and outlasts this kernel object, so it is turned off again before the
    // checks; left on, later tests would use the portable kernel too.
    dnnl_rt::Int8MatrixVector::forcePortableKernel(true);
    kernel.forward(x.data(), portable.data(), Activation::silu, 1);
    dnnl_rt::Int8MatrixVector::forcePortableKernel(false);
    // The tolerance grows with the output: a value of 3 allows a difference of 4e-5.
    for (std::int64_t o = 0; o < out; ++o) EXPECT_NEAR(fast[o], portable[o], 1e-5f * (1.0f + std::fabs(fast[o])));
}

}  // namespace
}  // namespace tessarine::ml
