/*
 * Exercises the conversion of audio to 16 kHz mono floats from four kinds of input: PCM buffers,
 * plain sample lists, captured blocks and files. One- and two-channel float buffers and files are
 * judged by length, level and timing, while buffers with more channels take a linear path whose
 * output can be worked out by hand. The file tests write their input into a temporary folder, read
 * it back, and compare either the samples or the error's domain and text. One test swaps the
 * process-wide log sink and has to put the old one back.
 */
#include "audio/AudioConverter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>

#include "audio/AudioFile.h"
#include "shared/Error.h"
#include "testing/RecordingLogSink.h"
#include "testing/StandInFrontEnd.h"
#include "testing/TestAudioFiles.h"
#include "testing/TestEnvironment.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using testing::AudioFileType;

/// 1 kHz at `rate`, amplitude `amplitude`.
std::vector<float> tone(std::size_t frames, double rate, double amplitude = 0.5) {
    std::vector<float> out(frames);
    // One period is 1000 Hz worth of frames: 48 at 48 kHz, 16 at 16 kHz and 8 at 8 kHz. Tones made
    // at two rates therefore describe the same sound and can be compared after resampling.
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
    return out;
}

// Gives the largest absolute value, and 0 for an empty span.
double peakOf(std::span<const float> samples) {
    double peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(static_cast<double>(s)));
    return peak;
}

// The samples are passed interleaved even when the format is planar, so a test can feed both
// layouts from one list. The result is dereferenced unchecked, so the format and samples must make
// a valid buffer.
PcmBuffer bufferOf(const AudioFormat& format, std::span<const float> interleavedSamples) {
    return *PcmBuffer::fromInterleavedFloats(format, interleavedSamples);
}

// ADD_FAILURE records the failure without throwing, so a body that returns normally is reported
// once and the helper ends. An exception of another type is not caught here and fails the calling
// test.
template <class Body> void expectConverterError(Body body, AudioConverterError::Kind kind, const std::string& text) {
    try {
        body();
        ADD_FAILURE() << "no error; expected " << text;
    } catch (const AudioConverterError& e) {
        EXPECT_EQ(e.kind(), kind);
        EXPECT_EQ(e.description(), text);
    }
}

TEST(AudioConverterErrorTest, DescribesEveryCase) {
    using E = AudioConverterError;
    // conversionFailed takes an optional reason, and without one the text falls back to "Unknown
    // error".
    const std::pair<E, std::string> cases[] = {
        {E::conversionFailed("soxr: invalid ratio"), "Audio conversion failed: soxr: invalid ratio"},
        {E::conversionFailed(std::nullopt), "Audio conversion failed: Unknown error"},
        {E::sampleBufferCopyFailed(-12731), "Failed to copy samples from CMSampleBuffer (status: -12731)"},
        {E::failedToCreateConverter(), "Failed to create audio converter"},
        {E::failedToCreateBuffer(), "Failed to create conversion buffer"},
        {E::sampleBufferFormatMissing(), "Sample buffer is missing a valid audio format description."},
        {E::failedToCreateSourceFormat(), "Failed to create a source audio format description for CMSampleBuffer."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
}

TEST(AudioConverterTest, TargetFormatBufferIsReturnedSampleForSample) {
    const AudioConverter converter;
    EXPECT_EQ(converter.targetFormat(), AudioFormat::monoFloat(16000));
    // The values beyond 1.0 show that a buffer already in the target format is neither clipped nor
    // filtered, which is why exact equality can be asked for.
    const std::vector<float> samples = {0.25f, -1.5f, 0.0f, 3.0f, -0.125f};
    PcmBuffer buffer = bufferOf(AudioFormat::monoFloat(16000), samples);
    EXPECT_EQ(converter.resampleBuffer(buffer), samples);
    // Shortening the frame length leaves the other samples in the buffer, but the converter has to
    // stop after the first 2 frames.
    buffer.setFrameLength(2);
    EXPECT_EQ(converter.resampleBuffer(buffer), (std::vector<float>{0.25f, -1.5f}));

    // A converter for interleaved stereo returns the first channel of buffers in that format.
    const AudioFormat stereo{16000, 2, SampleType::float32, true};
    EXPECT_EQ(AudioConverter(stereo).resampleBuffer(bufferOf(stereo, std::vector<float>{1, -1, 2, -2, 3, -3})),
              (std::vector<float>{1, 2, 3}));
}

TEST(AudioConverterTest, StereoAt48kHzIsMixedAndResampledWithTheQualityConverter) {
    // Left carries a tone, right silence: the mix halves it; 4800 frames give 1600 samples.
    const std::vector<float> left = tone(4800, 48000, 0.8);
    std::vector<float> frames;
    // Appends one left and one right sample per frame, so 4800 mono samples become 9600
    // interleaved ones.
    for (float s : left) frames.insert(frames.end(), {s, 0.0f});
    for (const bool interleaved : {true, false}) {
        const AudioFormat format{48000, 2, SampleType::float32, interleaved};
        const std::vector<float> out = AudioConverter().resampleBuffer(bufferOf(format, frames));
        ASSERT_EQ(out.size(), 1600U) << interleaved;
        // Away from the filter's edges the tone comes through at half its level.
        EXPECT_NEAR(peakOf(std::span(out).subspan(200, 1200)), 0.4, 0.01);
        // The reference is generated directly at 16 kHz, so a match in value also means the
        // resampler added no shift in time.
        const std::vector<float> expected = tone(1600, 16000, 0.4);
        // A period is 16 samples and 97 is 6 × 16 + 1, so each check lands one sample later in the
        // wave. The 13 checks from 200 to 1364 thus cover most of a period instead of repeating
        // one phase.
        for (std::size_t i = 200; i < 1400; i += 97) EXPECT_NEAR(out[i], expected[i], 0.01) << i;
    }
}

TEST(AudioConverterTest, IntegerBuffersAreScaledBeforeConversion) {
    const AudioFormat format{16000, 1, SampleType::int16, true};
    const std::vector<float> samples = {0.5f, -0.25f, 1.0f, -1.0f};
    const std::vector<float> out = AudioConverter().resampleBuffer(bufferOf(format, samples));
    ASSERT_EQ(out.size(), 4U);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], -0.25f);
    // Positive full scale does not fit in 16 bits: the nearest value is 32767 / 32768, one step
    // below 1. The other three, such as 0.5 as 16384 and -1.0 as -32768, are exact.
    EXPECT_NEAR(out[2], 1.0f, 1.0 / 32768);
    EXPECT_FLOAT_EQ(out[3], -1.0f);
}

TEST(AudioConverterTest, FourChannelsAreMixedAndLinearlyResampledToExactly1600) {
    // Channel c holds c + ramp, so the mix at frame j is 1.5 + j / 4800.
    std::vector<float> frames;
    // The channel offsets 0, 1, 2 and 3 average to 1.5 and the ramp is common to all channels. A
    // dropped or doubled channel would move the whole output away from 1.5.
    for (int j = 0; j < 4800; ++j) {
        for (int c = 0; c < 4; ++c) frames.push_back(static_cast<float>(c) + static_cast<float>(j) / 4800.0f);
    }
    for (const bool interleaved : {false, true}) {
        const std::vector<float> out =
            AudioConverter().resampleBuffer(bufferOf({48000, 4, SampleType::float32, interleaved}, frames));
        ASSERT_EQ(out.size(), 1600U);
        for (std::size_t i : {0UL, 1UL, 800UL, 1599UL}) {
            // 48 kHz to 16 kHz is a step of 3 frames, so output i reads input frame 3i. The last
            // one, 1599, reads frame 4797 and gives about 2.4994.
            EXPECT_NEAR(out[i], 1.5f + static_cast<float>(3 * i) / 4800.0f, 1e-5) << i;
        }
    }
}

TEST(AudioConverterTest, LinearResamplerInterpolatesAndHoldsTheLastSample) {
    // 3 channels at 24 kHz to 16 kHz: ratio 1.5, ⌊5 / 1.5⌋ = 3 outputs at 0, 1.5 and 3.
    const std::vector<float> mono = {0, 2, 4, 6, 8};
    const std::vector<float> out =
        AudioConverter().resampleBuffer(bufferOf({24000, 3, SampleType::float32, false}, testing::interleaved(mono, 3)));
    // Position 1.5 lies halfway between 2 and 4 and gives 3, and position 3 falls on a sample and
    // gives 6. The input's last value, 8, is not reached.
    EXPECT_EQ(out, (std::vector<float>{0, 3, 6}));
    // Equal rates: the mix alone.
    const std::vector<float> same =
        AudioConverter().resampleBuffer(bufferOf({16000, 3, SampleType::float32, true}, std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The two frames (1, 2, 3) and (4, 5, 6) average to 2 and 5.
    EXPECT_EQ(same, (std::vector<float>{2, 5}));
}

TEST(AudioConverterTest, LinearResamplerNeedsFloatData) {
    // Four channels select the linear path, which refuses int16 data, whereas the mono int16
    // buffer tested above is converted.
    const AudioFormat format{48000, 4, SampleType::int16, false};
    expectConverterError([&] { AudioConverter().resampleBuffer(bufferOf(format, std::vector<float>(16, 0.1f))); },
                         AudioConverterError::Kind::failedToCreateBuffer, "Failed to create conversion buffer");
}

TEST(AudioConverterTest, DebugLinesNameTheConversion) {
    auto sink = std::make_shared<testing::RecordingLogSink>();
    // The sink is shared by the whole process. The earlier one is kept and set again before the
    // expectations, so a failing check cannot leave the recording sink installed for later tests.
    auto previous = setUnifiedLogSink(sink);
    const AudioConverter converter(std::nullopt, true);
    // 9600 interleaved values are 4800 stereo frames, which matches the logged count, and 1600 /
    // 4800 is the logged ratio. The next call uses 19200 values for the same 4800 frames in four
    // channels.
    converter.resampleBuffer(bufferOf({48000, 2, SampleType::float32, true}, std::vector<float>(9600, 0.0f)));
    converter.resampleBuffer(bufferOf({48000, 4, SampleType::float32, true}, std::vector<float>(19200, 0.0f)));
    // This converter has its debug flag off. The expected list holds two lines for three
    // conversions, so a line from this one would fail the test.
    AudioConverter(std::nullopt, false).resample(std::vector<float>(480, 0.0f), 48000);
    setUnifiedLogSink(previous);
    EXPECT_EQ(sink->messages(AppLogger::Level::debug),
              (std::vector<std::string>{
                  "AudioConverter: Audio conversion: 4800 samples → 1600 samples, ratio: 0.3333333333333333",
                  "AudioConverter: Manual resampling: 4 channels → mono, 48000.0Hz → 16000.0Hz"}));
}

TEST(AudioConverterTest, ResamplesSampleLists) {
    const AudioConverter converter;
    // Empty input gives an empty result and no error.
    EXPECT_TRUE(converter.resample({}, 8000).empty());
    const std::vector<float> same = {0.1f, 0.2f, 0.3f};
    EXPECT_EQ(converter.resample(same, 16000), same);
    // The output length follows the ratio of the rates: 8000 samples double to 16000 here, and
    // below 16000 samples grow by 24 / 16 to 24000.
    EXPECT_EQ(converter.resample(tone(8000, 8000), 8000).size(), 16000U);
    EXPECT_EQ(AudioConverter::withSampleRate(24000).resample(tone(16000, 16000), 16000).size(), 24000U);
    // NaN needs its own row because it compares false with everything: a plain test for rate <= 0
    // would let it through.
    for (const double bad : {0.0, -8000.0, std::nan("")}) {
        expectConverterError([&] { converter.resample(same, bad); }, AudioConverterError::Kind::failedToCreateSourceFormat,
                             "Failed to create a source audio format description for CMSampleBuffer.");
    }
}

TEST(AudioConverterTest, CapturedBlocksBecomeBuffers) {
    const AudioConverter converter;
    const AudioFormat stereo16{48000, 2, SampleType::int16, true};
    CapturedSampleBuffer captured{stereo16, 4800, {}};
    const PcmBuffer source = bufferOf(stereo16, testing::interleaved(tone(4800, 48000), 2));
    // Captured data is raw bytes. Interleaved samples lie in one block, so block 0 holds
    // everything: 4800 frames × 2 channels × 2 bytes = 19200 bytes.
    captured.data.assign(source.blockData(0), source.blockData(0) + source.blockBytes());
    const PcmBuffer extracted = converter.extractPcmBuffer(captured);
    EXPECT_EQ(extracted.format(), stereo16);
    EXPECT_EQ(extracted.frameLength(), 4800);
    EXPECT_EQ(converter.resampleSampleBuffer(captured).size(), 1600U);

    struct Case {
        CapturedSampleBuffer block;
        AudioConverterError::Kind kind;
        std::string text;
    };
    // Each row breaks one thing: no format, a rate of 0, a negative frame count, and too little
    // data. In the last row 10 frames of 4 bytes need 40 bytes and only 39 are there, so one
    // missing byte is enough for an error.
    const Case cases[] = {
        {{std::nullopt, 1, std::vector<std::byte>(4)}, AudioConverterError::Kind::sampleBufferFormatMissing,
         "Sample buffer is missing a valid audio format description."},
        {{AudioFormat{0, 1, SampleType::float32, false}, 1, std::vector<std::byte>(4)},
         AudioConverterError::Kind::failedToCreateSourceFormat,
         "Failed to create a source audio format description for CMSampleBuffer."},
        {{stereo16, -1, {}}, AudioConverterError::Kind::failedToCreateBuffer, "Failed to create conversion buffer"},
        {{stereo16, 10, std::vector<std::byte>(39)}, AudioConverterError::Kind::sampleBufferCopyFailed,
         "Failed to copy samples from CMSampleBuffer (status: -22)"},
    };
    for (const Case& c : cases) {
        expectConverterError([&] { converter.extractPcmBuffer(c.block); }, c.kind, c.text);
    }
}

class AudioFileConversionTest : public ::testing::Test {
protected:
    // Writes the frames, interleaved when there are several channels, under the given name and
    // returns the full path. GoogleTest builds a new fixture for each test, so names need to
    // differ only within one test.
    fs::path write(const std::string& name, std::span<const float> frames, int rate, int channels, AudioFileType type) {
        const fs::path path = folder_.path() / name;
        testing::writeAudioFile(path, frames, rate, channels, type);
        return path;
    }

    testing::TempDir folder_;
};

TEST_F(AudioFileConversionTest, EmptyFileGivesNoSamplesAndNoError) {
    // The file has a valid header but no frames. Its 44.1 kHz stereo format differs from the
    // target, so the empty case is met on the way through a real conversion.
    const fs::path path = write("empty.wav", {}, 44100, 2, AudioFileType::wav16);
    EXPECT_TRUE(AudioConverter().resampleAudioFile(path).empty());
}

TEST_F(AudioFileConversionTest, MonoFloatAt16kHzIsReturnedAsRead) {
    // 1.25 lies above full scale and 1e-7 is far smaller than a 16-bit step. Both come back
    // exactly only if nothing on the way clips or rounds to integers.
    const std::vector<float> samples = {0.5f, -0.75f, 1.25f, 0.0f, 1e-7f};
    const fs::path path = write("mono.wav", samples, 16000, 1, AudioFileType::wavFloat);
    EXPECT_EQ(AudioConverter().resampleAudioFile(path), samples);
}

TEST_F(AudioFileConversionTest, CodedAudioSurvivesEveryContainer) {
    // 2 s of codes at 44.1 kHz stereo: each container and codec must give 32000
    // samples at 16 kHz carrying the same codes in the same frames.
    const std::vector<int> codes = testing::spacedCodes(25, 3, 1, 2);
    const std::vector<float> stereo = testing::interleaved(testing::makeCodedAudio(codes, 44100), 2);
    const std::vector<float> reference = testing::makeCodedAudio(codes, 16000);
    for (const auto& [name, type] : {std::pair{"a.wav", AudioFileType::wav16}, {"a.flac", AudioFileType::flac},
                                     {"a.ogg", AudioFileType::oggVorbis}}) {
        const std::vector<float> out = AudioConverter().resampleAudioFile(write(name, stereo, 44100, 2, type));
        // The length has to be asserted before the loop, because subspan beyond the end of the
        // output is undefined.
        ASSERT_EQ(out.size(), reference.size()) << name;
        for (std::size_t frame = 0; frame < codes.size(); ++frame) {
            // One code fills 1280 samples, 80 ms at 16 kHz, so the 32000 samples hold 25 blocks.
            const auto block = std::span(out).subspan(frame * 1280, 1280);
            // The code is carried by the block's peak level, as a multiple of kCodeStep. The
            // tolerance of 0.02 leaves room for 16-bit rounding, the resampling filter and lossy
            // Vorbis.
            EXPECT_NEAR(peakOf(block), codes[frame] * testing::kCodeStep, 0.02) << name << " frame " << frame;
        }
    }
}

TEST_F(AudioFileConversionTest, UnreadableFilesGiveTheirOwnClearError) {
    const fs::path garbage = folder_.path() / "garbage.wav";
    std::ofstream(garbage) << "RIFF but not really a wave file at all";
    const fs::path fifo = folder_.path() / "fifo.wav";
    // Nothing ever opens this pipe for writing, so an ordinary blocking open for reading would
    // hang the test. The file type has to be checked before that.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        fs::path path;
        std::string domain;
        std::string description;
    };
    const Row rows[] = {
        {garbage, "libsndfile", "Format not recognised."},
        {folder_.path() / "missing.flac", "POSIX", "No such file or directory"},
        {folder_.path(), "POSIX", "Is a directory"},
        // Neither waits for a writer nor reads without end.
        {fifo, "POSIX", "Not a regular file (a pipe, device or socket)"},
        {"/dev/zero", "POSIX", "Not a regular file (a pipe, device or socket)"},
    };
    for (const Row& row : rows) {
        try {
            AudioConverter().resampleAudioFile(row.path);
            ADD_FAILURE() << row.path;
        } catch (const SystemError& e) {
            EXPECT_EQ(e.domain(), row.domain) << row.path;
            EXPECT_EQ(e.description(), row.description) << row.path;
            // Besides domain and text, every failure must carry a code other than 0, the usual
            // value for success.
            EXPECT_NE(e.code(), 0);
        }
    }
}

/// A PCM WAV file with exactly the header fields given (libsndfile would not
/// write most of them).
void writeWavHeader(const fs::path& path, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                    std::size_t dataBytes) {
    // The body begins after the RIFF tag and its size field, since that size counts only what
    // follows it. This lets body.size() be written as the size further down.
    std::string body = "WAVEfmt ";
    auto put = [&](std::uint64_t value, int bytes) {
        // Writes the lowest byte first, as WAV requires: 16000 is 0x3E80 and goes out in 4 bytes
        // as 80 3E 00 00.
        for (int i = 0; i < bytes; ++i) body += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    // 16 is the length of the format chunk that follows, and the 1 after it marks plain PCM.
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    // Widened to 64 bits before multiplying: 2147483647 Hz with 8 bits gives 17179869176 before
    // the division, which would wrap in 32 bits.
    put(static_cast<std::uint64_t>(rate) * channels * bits / 8, 4);
    put(static_cast<std::uint64_t>(channels) * bits / 8, 2);
    put(bits, 2);
    body += "data";
    put(dataBytes, 4);
    body += std::string(dataBytes, '\0');
    std::string file = "RIFF";
    for (int i = 0; i < 4; ++i) file += static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    // The stream is a temporary that closes at the end of the statement, so callers can open the
    // file as soon as this returns.
    std::ofstream(path, std::ios::binary) << file << body;
}

TEST_F(AudioFileConversionTest, HeadersOutsideWhatAudioPlausiblyIsAreRefused) {
    struct Row {
        std::uint32_t rate;
        std::uint16_t channels;
        std::string error;  // empty: opens
    };
    // Both limits are tested from each side: 999 and 1000 Hz, 768000 and 768001 Hz. The channel
    // limit is tested just above it, at 257.
    const Row rows[] = {
        {1, 1, "Unsupported sample rate: 1 Hz (1000 to 768000 Hz are read)"},
        {999, 1, "Unsupported sample rate: 999 Hz (1000 to 768000 Hz are read)"},
        {1000, 1, ""},
        {768000, 2, ""},
        {768001, 1, "Unsupported sample rate: 768001 Hz (1000 to 768000 Hz are read)"},
        {2147483647, 1, "Unsupported sample rate: 2147483647 Hz (1000 to 768000 Hz are read)"},
        {0, 1, "The file's header declares no sample rate or no sample format (libsndfile: Internal error : SF_INFO "
               "struct incomplete.)"},
        {16000, 257, "Unsupported channel count: 257 (1 to 256 are read)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.channels) + " channels");
        const fs::path path = folder_.path() / "header.wav";
        writeWavHeader(path, row.rate, row.channels, 8, 40000);
        try {
            const AudioFile file = AudioFile::open(path);
            // Both outcomes are covered: opening a file whose row has an error text fails here,
            // and an error on a row without one fails in the handler, where its description is
            // compared with an empty string.
            EXPECT_TRUE(row.error.empty());
            EXPECT_EQ(file.sampleRate(), row.rate);
        } catch (const SystemError& e) {
            EXPECT_EQ(e.description(), row.error);
        }
    }
}

TEST_F(AudioFileConversionTest, SamplesThatAreNotNumbersAreAnError) {
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (float bad : values) {
        SCOPED_TRACE(bad);
        std::vector<float> samples(16000, 0.25f);
        // The bad sample sits far into the file, so checking only the beginning would miss it. The
        // float format is needed because integer samples cannot hold NaN or infinity.
        samples[12345] = bad;
        const fs::path path = write("bad.wav", samples, 16000, 1, AudioFileType::wavFloat);
        try {
            AudioConverter().resampleAudioFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const SystemError& e) {
            EXPECT_EQ(e.domain(), "AudioFile");
            EXPECT_EQ(e.description(), "The audio holds a sample that is not a finite number (NaN or infinity)");
        }
    }
}

TEST_F(AudioFileConversionTest, ConcurrentOpensEachReportTheirOwnError) {
    // libsndfile keeps the error of a failed open in one slot for the process.
    const fs::path text = folder_.path() / "text.wav";
    std::ofstream(text) << "plain text, no audio here at all";
    const fs::path noChannels = folder_.path() / "nochannels.wav";
    writeWavHeader(noChannels, 16000, 0, 16, 100);
    // Stores the first error text and stops with a "mixed" text as soon as a later one differs.
    // With 300 opens per thread the two have many chances to overlap.
    auto openRepeatedly = [](const fs::path& path, std::string* seen) {
        for (int i = 0; i < 300; ++i) {
            try {
                AudioFile::open(path);
            } catch (const SystemError& e) {
                if (e.description() != *seen && !seen->empty()) {
                    *seen = "mixed: " + *seen + " / " + e.description();
                    return;
                }
                *seen = e.description();
            }
        }
    };
    // Each thread writes to its own string, and both are read only after the joins, so the strings
    // need no lock.
    std::string first, second;
    std::thread a(openRepeatedly, text, &first);
    std::thread b(openRepeatedly, noChannels, &second);
    a.join();
    b.join();
    EXPECT_EQ(first, "Format not recognised.");
    EXPECT_EQ(second, "Channel count is zero.");
}

TEST_F(AudioFileConversionTest, ReadingAWholeFileStopsWhenAsked) {
    const fs::path path = write("long.wav", std::vector<float>(16000 * 5, 0.1f), 16000, 1, AudioFileType::wav16);
    std::stop_source stop;
    // The stop is requested before the read begins, so the outcome does not depend on how fast
    // 80000 samples are read.
    stop.request_stop();
    EXPECT_THROW(AudioConverter().resampleAudioFile(path, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace tessarine
