/*
 * Feeds generated sine waves through the resampler and judges the result by length, pitch and
 * comparison between runs, with no stored reference data. Conversions go through one helper that
 * calls process for each block and then flush once, which brings out the tail still held by the
 * filter. Further tests cover reuse after a flush, extreme ratios and input that must be refused.
 */
#include "shared/StreamingResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/Error.h"

namespace tessarine {
namespace {

std::vector<float> sine(double rate, double frequency, double seconds, unsigned channels = 1) {
    const auto frames = static_cast<std::size_t>(std::lround(rate * seconds));
    // Samples are interleaved, so 0.5 s of stereo at 48000 Hz is 24000 frames in 48000 floats.
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * i / rate));
        // All channels carry the same value, which lets the stereo test compare neighbouring
        // samples.
        for (unsigned c = 0; c < channels; ++c) samples[i * channels + c] = value;
    }
    return samples;
}

/// Frequency estimated from the rising zero crossings of the middle half, away
/// from the filter's onset and tail.
double dominantFrequency(const std::vector<float>& samples, double rate) {
    const std::size_t begin = samples.size() / 4;
    const std::size_t end = samples.size() * 3 / 4;
    std::size_t first = 0, last = 0, crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // One crossing gives no full period, and its distance of zero would be a division by zero
    // below.
    if (crossings < 2) return 0;
    // n crossings enclose n - 1 periods. One second of 440 Hz at 16000 Hz has about 220 crossings
    // in its middle half, so 219 periods over some 7964 samples give about 440.
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

std::vector<float> convertInBlocks(StreamingResampler& resampler, const std::vector<float>& input,
                                   const std::vector<std::size_t>& blockSizes) {
    std::vector<float> output;
    std::size_t offset = 0;
    // The block sizes repeat in a cycle until the input is used up, and the last block is cut to
    // what remains. The list must not be empty and its sizes must be positive, or the loop could
    // not advance. Sizes count samples, not frames, so 1024 is 512 stereo frames.
    for (std::size_t i = 0; offset < input.size(); ++i) {
        const std::size_t size = std::min(blockSizes[i % blockSizes.size()], input.size() - offset);
        // Each call appends to output, so the blocks line up without any bookkeeping here.
        resampler.process(std::span<const float>(input).subspan(offset, size), output);
        offset += size;
    }
    resampler.flush(output);
    return output;
}

struct RateCase {
    double inputRate;
};

// GoogleTest finds this by argument type and uses it to print the parameter in failure messages.
void PrintTo(const RateCase& rate, std::ostream* out) { *out << rate.inputRate << " Hz"; }

class StreamingResamplerRateTest : public ::testing::TestWithParam<RateCase> {};

// Converting block by block must give what converting the whole signal gives:
// the filter state carries across blocks (no gap, no repeat, no click at edges).
TEST_P(StreamingResamplerRateTest, BlockwiseConversionMatchesOnePieceAndKeepsPitchAndLength) {
    const double rate = GetParam().inputRate;
    const std::vector<float> input = sine(rate, 440, 1.0);

    StreamingResampler whole(rate, 16000);
    const std::vector<float> reference = convertInBlocks(whole, input, {input.size()});

    StreamingResampler blocks(rate, 16000);
    // Irregular block sizes, including a 1-frame block and ~20 ms blocks.
    const std::vector<float> blockwise = convertInBlocks(blocks, input, {960, 1, 1024, 37, 882});

    // Has to stop the test on a mismatch, because the loop below indexes both vectors with one
    // range.
    ASSERT_EQ(blockwise.size(), reference.size());
    // Close agreement is asked for, not identical bits, as the block boundaries differ between the
    // two runs.
    for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_NEAR(blockwise[i], reference[i], 1e-5f) << i;
    EXPECT_NEAR(static_cast<double>(reference.size()), 16000.0, 2.0);
    EXPECT_NEAR(dominantFrequency(reference, 16000), 440.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamingResamplerRateTest,
                         ::testing::Values(RateCase{48000}, RateCase{44100}, RateCase{16000}, RateCase{8000}),
                         [](const ::testing::TestParamInfo<RateCase>& rate) {
                             // Test names may not contain a decimal point, so the rate is cut to
                             // an integer, giving names such as 44100Hz.
                             return std::to_string(static_cast<int>(rate.param.inputRate)) + "Hz";
                         });

TEST(StreamingResamplerTest, InterleavedChannelsAreConvertedTogether) {
    StreamingResampler resampler(48000, 16000, 2);
    const std::vector<float> output = convertInBlocks(resampler, sine(48000, 300, 0.5, 2), {1024});
    ASSERT_EQ(output.size() % 2, 0u);
    EXPECT_NEAR(static_cast<double>(output.size() / 2), 8000.0, 2.0);
    // Equal inputs must stay exactly equal, which would fail if samples moved between channel
    // positions. The even size checked above keeps i + 1 in range.
    for (std::size_t i = 0; i < output.size(); i += 2) ASSERT_EQ(output[i], output[i + 1]);
}

TEST(StreamingResamplerTest, FlushStartsAFreshStream) {
    const std::vector<float> input = sine(48000, 440, 0.25);
    StreamingResampler resampler(48000, 16000);
    const std::vector<float> first = convertInBlocks(resampler, input, {1024});
    // Runs on the same object, so exact equality with the first pass shows that flush leaves no
    // filter state behind.
    const std::vector<float> second = convertInBlocks(resampler, input, {1024});
    EXPECT_EQ(first, second);
}

TEST(StreamingResamplerTest, EveryFrameGivenIsConvertedOrRefused) {
    // Extreme ratios and one huge block: all input comes out, none is dropped.
    struct Row {
        double inputRate, outputRate;
    };
    // The ratios are 48 to 1 down, 1 to 16 up and 1 to 48 up. The 300 Hz tone stays below 500 Hz,
    // half of the lowest rate.
    for (const Row& row : {Row{768000, 16000}, Row{1000, 16000}, Row{16000, 768000}}) {
        SCOPED_TRACE(std::to_string(row.inputRate) + " -> " + std::to_string(row.outputRate));
        StreamingResampler resampler(row.inputRate, row.outputRate);
        const std::vector<float> input = sine(row.inputRate, 300, 2.0);
        const std::vector<float> output = convertInBlocks(resampler, input, {input.size()});
        EXPECT_NEAR(static_cast<double>(output.size()), 2.0 * row.outputRate, 2.0);
    }
    // Half a stereo frame cannot be converted; it is refused before anything is.
    StreamingResampler stereo(48000, 16000, 2);
    std::vector<float> output;
    // Three samples are one and a half stereo frames. The output stays empty, so not even the
    // complete first frame is converted before the refusal.
    EXPECT_THROW(stereo.process(std::vector<float>(3, 0.1f), output), std::invalid_argument);
    EXPECT_TRUE(output.empty());
}

TEST(StreamingResamplerTest, UnusableParametersFailWithTheLibraryDomain) {
    try {
        // The rate is rejected on construction, so no unusable resampler ever exists. The error
        // has to name the library as its domain and carry a readable description.
        StreamingResampler resampler(0, 16000);
        FAIL() << "a zero input rate was accepted";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain(), "libsoxr");
        EXPECT_FALSE(error.description().empty());
    }
}

}  // namespace
}  // namespace tessarine
