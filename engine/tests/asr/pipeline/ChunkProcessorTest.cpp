#include "asr/chunking/ChunkProcessor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "PipelineTestSupport.h"
#include "runtime/ModelError.h"
#include "shared/ASRConstants.h"

namespace tessarine {
namespace {

using namespace pipelinetest;

TEST(ChunkLayoutTest, WindowsLeaveRoomForTheContextAndOverlapTwoSeconds) {
    EXPECT_EQ(ChunkLayout::make(true, 2.0, 1280), (ChunkLayout{238080, 32000, 206080, 1280}));
    EXPECT_EQ(ChunkLayout::make(false, 2.0, 1280), (ChunkLayout{239360, 32000, 207360, 0}));
    // The overlap is at most half a chunk, in whole frames.
    EXPECT_EQ(ChunkLayout::overlapSamplesFor(238080, 100.0), 119040);
    EXPECT_EQ(ChunkLayout::overlapSamplesFor(238080, 0.1), 1280);
}

TEST(ChunkLayoutTest, RegularStartsStepByTheStride) {
    EXPECT_EQ(regularChunkStarts(600000, 206080), (std::vector<std::int64_t>{0, 206080, 412160}));
    EXPECT_EQ(regularChunkStarts(240001, 206080), (std::vector<std::int64_t>{0, 206080}));
    EXPECT_EQ(regularChunkStarts(206080, 206080), (std::vector<std::int64_t>{0}));
}

/// `frames` frames of a steady signal (mean square 0.25) with the given frames
/// scaled by `level`.
std::vector<float> loudExcept(int frames, const std::vector<int>& quietFrames, float level = 0.0f) {
    std::vector<float> audio(static_cast<std::size_t>(frames) * 1280);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = (i % 2 == 0) ? 0.5f : -0.5f;
    for (int f : quietFrames) {
        for (std::size_t i = static_cast<std::size_t>(f) * 1280; i < static_cast<std::size_t>(f + 1) * 1280; ++i) audio[i] *= level;
    }
    return audio;
}

TEST(ChunkLayoutTest, QuietPointStartsPreferSilenceNearTheRegularStart) {
    const std::int64_t chunk = 239360, stride = 207360;  // 162 frames
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::vector<std::int64_t> starts;
    };
    std::vector<Case> cases;
    // Two silent frames 30 frames before the regular start: the boundary between them wins.
    cases.push_back({"gap", loudExcept(300, {131, 132}), {0, 132 * 1280}});
    // Uniform signal: nothing is quieter than the rest, so the regular position.
    cases.push_back({"uniform", loudExcept(300, {}), {0, 162 * 1280}});
    // Silence everywhere: the earliest candidate of the wide search (frame 162 - 50).
    cases.push_back({"silent", std::vector<float>(300 * 1280, 0.0f), {0, 112 * 1280}});
    // A single silent frame only halves its boundaries' energy: not quiet enough
    // for either search, so the regular position.
    cases.push_back({"half", loudExcept(300, {166}), {0, 162 * 1280}});
    // A tenth of the energy is too loud for the wide search but quiet enough for the near one.
    cases.push_back({"near", loudExcept(300, {159, 160}, 0.31623f), {0, 160 * 1280}});
    for (const Case& c : cases) {
        const ArrayAudioSampleSource source(c.audio);
        EXPECT_EQ(silenceAlignedChunkStarts(source, static_cast<std::int64_t>(c.audio.size()), chunk, stride), c.starts)
            << c.name;
    }
    // Short audio needs no second start.
    const std::vector<float> shortAudio(1000, 0.1f);
    EXPECT_EQ(silenceAlignedChunkStarts(ArrayAudioSampleSource(shortAudio), 1000, chunk, stride),
              std::vector<std::int64_t>{0});
}

TEST(ArrayAudioSampleSourceTest, CopiesWhatExistsAndLeavesTheRest) {
    const std::vector<float> samples = {1, 2, 3, 4, 5};
    const ArrayAudioSampleSource source(samples);
    struct Case {
        std::int64_t offset;
        std::int64_t count;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {0, 3, {1, 2, 3, 0}}, {3, 4, {4, 5, 0, 0}}, {-2, 2, {1, 2, 0, 0}}, {5, 2, {0, 0, 0, 0}},
        {1, 0, {0, 0, 0, 0}}, {1, -3, {0, 0, 0, 0}}, {0, 9, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        std::vector<float> destination(4, 0.0f);
        source.copySamples(destination, c.offset, c.count);
        EXPECT_EQ(destination, c.expected) << c.offset << "+" << c.count;
    }
    std::vector<float> untouched(2, 9.0f);
    ArrayAudioSampleSource({}).copySamples(untouched, 0, 2);
    EXPECT_EQ(untouched, (std::vector<float>{9, 9}));
}

class ChunkProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { testing::resetFrontEndProbe(); }

    ASRResult transcribe(AsrManager& manager, std::span<const float> samples, std::stop_token stop = {}) {
        TdtDecoderState state = TdtDecoderState::make(2);
        return manager.transcribe(samples, state, std::nullopt, stop);
    }
};

TEST_F(ChunkProcessorTest, ChunksReadTheirContextAndMergeIntoTheWholeTranscript) {
    std::vector<int> codes;
    const std::vector<float> audio = codedSamples(600000, &codes);
    for (const bool melChunkContext : {true, false}) {
        for (const int workers : {1, 4}) {
            testing::resetFrontEndProbe();
            LogRecorder log;
            const auto manager = makeManager(configWith(workers, melChunkContext));
            const ASRResult result = transcribe(*manager, audio);
            EXPECT_EQ(result.text, testing::wordsOf(codes)) << workers << " workers, context " << melChunkContext;
            EXPECT_DOUBLE_EQ(result.duration, 37.5);
            ASSERT_TRUE(result.tokenTimings);
            EXPECT_TRUE(std::is_sorted(result.tokenTimings->begin(), result.tokenTimings->end(),
                                       [](const TokenTiming& a, const TokenTiming& b) { return a.startTime < b.startTime; }));
            const std::vector<std::string> debug = log.messages(AppLogger::Level::debug);
            const bool named = std::count(debug.begin(), debug.end(), "ChunkProcessor: ChunkProcessor using worker pool of size 4") == 1;
            EXPECT_EQ(named, workers == 4);
            if (melChunkContext) {
                // Starts 0, 206080, 412160; the later chunks read one frame before their start.
                std::vector<std::int64_t> lengths = testing::preprocessorAudioLengths();
                std::sort(lengths.begin(), lengths.end());
                EXPECT_EQ(lengths, (std::vector<std::int64_t>{600000 - 410880, 238080, 239360}));
            }
        }
    }
}

TEST_F(ChunkProcessorTest, AChunkEndingExactlyAtTheEndOfTheAudioIsTheLast) {
    // 206080 + 238080 samples: the second chunk ends exactly where the audio
    // does, so it is the last (and flushes); no third chunk follows.
    std::vector<int> codes;
    const std::vector<float> audio = codedSamples(206080 + 238080, &codes);
    const auto manager = makeManager(configWith(1));
    EXPECT_EQ(transcribe(*manager, audio).text, testing::wordsOf(codes));
    EXPECT_EQ(testing::preprocessorAudioLengths(), (std::vector<std::int64_t>{238080, 239360}));
}

TEST_F(ChunkProcessorTest, ALaterChunkIsDecodedFromItsFirstOwnFrame) {
    // The context frame carries code 5 (decoded by the chunk before), the
    // chunk's own third frame code 7.
    std::vector<int> frameCodes(20, 0);
    frameCodes[0] = 5;
    frameCodes[3] = 7;
    const std::vector<float> samples = testing::makeCodedAudio(frameCodes);
    const auto manager = makeManager();
    TdtDecoderState state = TdtDecoderState::make(2);
    state.reset();
    const auto chunk = ChunkProcessor::transcribeChunk(samples, 1280, 206080, false, *manager, false, state,
                                                       ASRConstants::maxModelSamples, std::nullopt, std::nullopt,
                                                       std::nullopt, {});
    EXPECT_EQ(chunk.tokens, std::vector<int>{7});
    EXPECT_EQ(chunk.timestamps, std::vector<int>{206080 / 1280 + 3});
}

TEST_F(ChunkProcessorTest, PoolOfFourRunsFourChunksAtOnce) {
    testing::FrontEndOptions options;
    options.rendezvous = 4;
    const auto manager = makeManager(configWith(4), AsrModelVersion::v3, options);
    std::vector<int> codes;
    const std::vector<float> audio = codedSamples(700000, &codes);  // four chunks
    EXPECT_EQ(transcribe(*manager, audio).text, testing::wordsOf(codes));
    EXPECT_EQ(testing::encoderRunCount(), 4);
    EXPECT_EQ(testing::maxConcurrentEncoderRuns(), 4);
}

TEST_F(ChunkProcessorTest, FirstChunkFailureStopsTheRestAndIsPassedOn) {
    // Code 13 only in the first chunk; the encoder refuses it.
    std::vector<int> codes = testing::spacedCodes(547);
    std::replace(codes.begin(), codes.end(), 13, 12);
    codes[20] = 13;
    std::vector<float> audio = testing::makeCodedAudio(codes);
    audio.resize(700000);
    testing::FrontEndOptions options;
    options.failOnCode = 13;
    for (const int workers : {1, 4}) {
        testing::resetFrontEndProbe();
        const auto manager = makeManager(configWith(workers), AsrModelVersion::v3, options);
        const std::shared_ptr<ProgressStream> stream = manager->transcriptionProgressStream();
        try {
            transcribe(*manager, audio);
            ADD_FAILURE() << "no error";
        } catch (const ml::ModelError& e) {
            EXPECT_EQ(e.description(), "Model prediction failed: stand-in encoder refuses code 13");
        }
        const StreamContents progress = drain(*stream);
        EXPECT_EQ(progress.error, "Model prediction failed: stand-in encoder refuses code 13");
        // One worker: the failure is seen before the second chunk is scheduled.
        if (workers == 1) {
            EXPECT_EQ(testing::encoderRunCount(), 1);
        }
        // The manager stays usable.
        EXPECT_EQ(transcribe(*manager, testing::makeCodedAudio(std::vector<int>{0, 4, 0, 0, 0})).text, "four");
    }
}

TEST_F(ChunkProcessorTest, CancelledCallerEndsTheProgressWithTheCancellation) {
    const auto manager = makeManager(configWith(4));
    const std::shared_ptr<ProgressStream> stream = manager->transcriptionProgressStream();
    std::stop_source cancel;
    cancel.request_stop();
    EXPECT_THROW(transcribe(*manager, codedSamples(700000), cancel.get_token()), CancellationError);
    EXPECT_EQ(testing::encoderRunCount(), 0);
    EXPECT_EQ(drain(*stream).error, "The operation was cancelled.");
}

}  // namespace
}  // namespace tessarine
