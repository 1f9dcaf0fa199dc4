// The long-audio recogniser fed while the audio arrives: whatever was decoded
// in the background, finishing gives exactly what transcribing the whole audio
// gives, and only the windows the background could not do are left for the end.
#include "asr/chunking/ChunkStream.h"

#include <gtest/gtest.h>

#include <thread>

#include "PipelineTestSupport.h"
#include "runtime/ModelError.h"

namespace tessarine {
namespace {

using namespace pipelinetest;

class ChunkStreamTest : public ::testing::Test {
protected:
    void SetUp() override { testing::resetFrontEndProbe(); }

    static ChunkStream streamFor(AsrManager& manager) { return {manager.config(), *manager.models()}; }

    /// Feeds `audio` in 20 ms blocks, as a microphone would, and waits until
    /// the background has decoded every chunk it started.
    static void feed(ChunkStream& stream, std::span<const float> audio) {
        for (std::size_t at = 0; at < audio.size(); at += 320) {
            stream.append(audio.subspan(at, std::min<std::size_t>(320, audio.size() - at)));
        }
        while (stream.finishedChunkCount() < stream.startedChunkCount()) std::this_thread::yield();
    }

    static ASRResult transcribe(AsrManager& manager, std::span<const float> samples) {
        TdtDecoderState state = TdtDecoderState::make(2);
        return manager.transcribe(samples, state);
    }

    static void expectSameResult(const ASRResult& streamed, const ASRResult& whole, const std::string& name) {
        EXPECT_EQ(streamed.text, whole.text) << name;
        EXPECT_DOUBLE_EQ(streamed.duration, whole.duration) << name;
        ASSERT_EQ(streamed.tokenTimings.has_value(), whole.tokenTimings.has_value()) << name;
        if (streamed.tokenTimings) {
            EXPECT_EQ(*streamed.tokenTimings, *whole.tokenTimings) << name;
        }
    }
};

// Chunk layout: 238080 samples each, every 206080, the long-audio path above
// 240000 samples. A chunk is decoded early once it ends before the audio so far.
TEST_F(ChunkStreamTest, FinishingGivesTheWholeAudiosResultWithOnlyTheRestLeft) {
    struct Case {
        const char* name;
        std::size_t fed;
        /// The audio finished: the first `finished` samples fed, from `from` on.
        std::size_t from;
        std::size_t finished;
        std::size_t startedInBackground;
        std::int64_t windowsAtTheEnd;
    };
    const Case cases[] = {
        {"one window", 200000, 0, 200000, 0, 1},
        {"just past one window", 240001, 0, 240001, 1, 1},
        {"second chunk reaching the end", 444160, 0, 444160, 1, 1},
        {"second chunk complete", 444161, 0, 444161, 2, 1},
        {"long", 900000, 0, 900000, 4, 1},
        // The end trimmed off after recording: back to one window...
        {"cut to one window", 444161, 0, 230000, 2, 1},
        // ...or to where the second chunk, decoded early, is the last one.
        {"cut to the second chunk's end", 600000, 0, 444160, 2, 1},
        // The beginning trimmed off: nothing decoded early holds the same samples.
        {"cut at the start", 600000, 1280, 598720, 2, 3},
    };
    const std::vector<float> audio = codedSamples(900000);
    const auto manager = makeManager(configWith(1));
    for (const Case& c : cases) {
        ChunkStream stream = streamFor(*manager);
        feed(stream, std::span(audio).first(c.fed));
        EXPECT_EQ(stream.startedChunkCount(), c.startedInBackground) << c.name;
        const std::span<const float> finished = std::span(audio).subspan(c.from, c.finished);
        testing::resetFrontEndProbe();
        TdtDecoderState state = TdtDecoderState::make(2);
        const ASRResult streamed = stream.finish(*manager, finished, state);
        EXPECT_EQ(testing::encoderRunCount(), c.windowsAtTheEnd) << c.name;
        expectSameResult(streamed, transcribe(*manager, finished), c.name);
    }
}

TEST_F(ChunkStreamTest, QuietPointStartsAreDecodedEarlyOnceLaterAudioCannotMoveThem) {
    // Without spectrogram context chunks start at quiet points, which depend on
    // the audio around the regular start.
    const std::vector<float> audio = codedSamples(900000);
    const auto manager = makeManager(configWith(1, false));
    const std::vector<std::int64_t> starts =
        silenceAlignedChunkStarts(ArrayAudioSampleSource(audio), 900000, 239360, 207360);
    std::size_t chunks = 0;
    while (chunks < starts.size() && starts[chunks++] + 239360 < 900000) {
    }
    ChunkStream stream = streamFor(*manager);
    feed(stream, audio);
    EXPECT_GE(stream.startedChunkCount(), 3u);
    testing::resetFrontEndProbe();
    TdtDecoderState state = TdtDecoderState::make(2);
    const ASRResult streamed = stream.finish(*manager, audio, state);
    EXPECT_EQ(testing::encoderRunCount(), static_cast<std::int64_t>(chunks - stream.startedChunkCount()));
    expectSameResult(streamed, transcribe(*manager, audio), "quiet points");
}

TEST_F(ChunkStreamTest, ACancelledStreamStopsAtOnceAndItsFinishDecodesEverything) {
    const std::vector<float> audio = codedSamples(1500000);  // seven chunks before the last
    {
        // The first chunk's encoder waits for a second encoder run, so the
        // stream is cancelled with that chunk under way and six queued.
        testing::FrontEndOptions options;
        options.rendezvous = 2;
        const auto held = makeManager(configWith(1), AsrModelVersion::v3, options);
        testing::resetFrontEndProbe();
        ChunkStream stream = streamFor(*held);
        stream.append(audio);
        EXPECT_EQ(stream.startedChunkCount(), 7u);
        while (testing::encoderRunCount() == 0) std::this_thread::yield();
        stream.cancel();
        transcribe(*held, std::span(audio).first(16000));  // the second run: the first goes on
        // Going away waits for the chunk under way only; the queued ones never start.
    }
    EXPECT_EQ(testing::encoderRunCount(), 2);

    const auto manager = makeManager(configWith(1));
    ChunkStream stream = streamFor(*manager);
    feed(stream, std::span(audio).first(600000));
    stream.cancel();
    stream.append(std::span(audio).subspan(600000, 300000));  // ignored once cancelled
    EXPECT_EQ(stream.sampleCount(), 600000);
    testing::resetFrontEndProbe();
    TdtDecoderState state = TdtDecoderState::make(2);
    const ASRResult streamed = stream.finish(*manager, std::span(audio).first(600000), state);
    EXPECT_EQ(testing::encoderRunCount(), 3);
    expectSameResult(streamed, transcribe(*manager, std::span(audio).first(600000)), "cancelled");
}

TEST_F(ChunkStreamTest, AChunkThatFailedInTheBackgroundFailsTheFinishAsTranscribingWould) {
    std::vector<int> codes = testing::spacedCodes(547);
    std::replace(codes.begin(), codes.end(), 13, 12);
    codes[20] = 13;  // in the first chunk only; the encoder refuses it
    std::vector<float> audio = testing::makeCodedAudio(codes);
    audio.resize(700000);
    testing::FrontEndOptions options;
    options.failOnCode = 13;
    const auto manager = makeManager(configWith(1), AsrModelVersion::v3, options);
    ChunkStream stream = streamFor(*manager);
    feed(stream, audio);
    TdtDecoderState state = TdtDecoderState::make(2);
    try {
        stream.finish(*manager, audio, state);
        ADD_FAILURE() << "no error";
    } catch (const ml::ModelError& e) {
        EXPECT_EQ(e.description(), "Model prediction failed: stand-in encoder refuses code 13");
    }
}

}  // namespace
}  // namespace tessarine
