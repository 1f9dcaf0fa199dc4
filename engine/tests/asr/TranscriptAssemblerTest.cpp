/*
 * Checks how decoded token ids, frame indices, confidences and durations become transcript text,
 * timing records and one confidence value. The early tests call the assembler's single steps, and
 * the last two run processTranscriptionResult, which combines them into an ASRResult. All tests
 * use one small vocabulary whose entries cover word boundaries, empty pieces and whitespace. The
 * fixture replaces the process-wide log sink while a test runs, so tests can also assert which
 * warnings were logged.
 */
#include "asr/TranscriptAssembler.h"

#include <gtest/gtest.h>

#include "testing/RecordingLogSink.h"

namespace tessarine {
namespace {

/// Captures the warnings logged while the fixture lives.
class TranscriptAssemblerTest : public ::testing::Test {
protected:
    // Installing the sink returns the one it replaces, which the destructor puts back so that
    // later tests log as before. The member order matters: sink is declared ahead of previous_ and
    // so already exists when this initialiser passes it on.
    TranscriptAssemblerTest() : previous_(setUnifiedLogSink(sink)) {}
    ~TranscriptAssemblerTest() override { setUnifiedLogSink(previous_); }

    std::shared_ptr<testing::RecordingLogSink> sink = std::make_shared<testing::RecordingLogSink>();
    const TranscriptAssembler assembler{Vocabulary{{1, "\u2581Hel"},
                                                   {2, "lo"},
                                                   {3, "\u2581world"},
                                                   {4, "."},
                                                   {5, "\u2581Hello"},
                                                   {6, ","},
                                                   {7, "\u2581a"},
                                                   {8, "\u2581\u2581b"},
                                                   {9, ""},
                                                   {10, "\t\u2581x\n"},
                                                   {11, "\u2581"},
                                                   {12, "\n"}}};

private:
    std::shared_ptr<UnifiedLogSink> previous_;
};

const std::string kWarning = "ASR: Expected token confidences but got none - this should not happen";

TEST_F(TranscriptAssemblerTest, TextJoinsPiecesAndTurnsBoundariesIntoSpaces) {
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Pieces are joined first, then each boundary mark becomes a space and the ends are trimmed.
    // Ids 1, 2, 3, 4 join to "▁Hello▁world.", which turns into " Hello world." and loses its
    // leading space. Inner runs are not collapsed, so ids 7 and 8 keep both spaces in "a  b".
    const Case cases[] = {
        {{1, 2, 3, 4}, "Hello world."},
        {{5, 6}, "Hello,"},
        {{7, 8}, "a  b"},
        {{1, 99, 9, 2}, "Hello"},    // unknown ids and empty pieces leave no trace
        {{}, ""},
        {{99, 100}, ""},
        {{10}, "x\n"},               // tabs and spaces are trimmed, line breaks kept
        {{11, 11}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(assembler.convertTokensToText(c.ids), c.text);
}

TEST_F(TranscriptAssemblerTest, TimingsStretchToTheNextTokenWithoutDurations) {
    // One frame lasts 0.08 s. Without durations a token ends where the next one starts, so frame
    // 10 runs from 0.8 to 14 * 0.08 = 1.12. The last token has no successor and gets a single
    // frame, ending at 1.2.
    const auto timings = assembler.createTokenTimings(std::vector<int>{1, 2}, std::vector<int>{10, 14},
                                                      std::vector<float>{0.9f, 0.8f}, {});
    ASSERT_EQ(timings.size(), 2u);
    // Timing records keep the leading space of a piece, unlike the trimmed transcript text, so
    // word starts can still be recognised.
    EXPECT_EQ(timings[0].token, " Hel");
    EXPECT_EQ(timings[0].tokenId, 1);
    EXPECT_NEAR(timings[0].startTime, 0.8, 1e-9);
    EXPECT_NEAR(timings[0].endTime, 1.12, 1e-9);
    EXPECT_EQ(timings[0].confidence, 0.9f);
    EXPECT_NEAR(timings[1].startTime, 1.12, 1e-9);
    EXPECT_NEAR(timings[1].endTime, 1.2, 1e-9);
}

TEST_F(TranscriptAssemblerTest, TimingsUseDurationsOfAtLeastOneFrame) {
    struct Case {
        std::vector<int> frames;
        std::vector<int> durations;
        std::vector<std::pair<double, double>> spans;
    };
    // Start is frame * 0.08 and end adds the duration: frame 5 with duration 3 runs from 0.4 to 8
    // * 0.08 = 0.64. A zero duration on the last token is raised to one frame, giving 0.48.
    const Case cases[] = {
        {{5}, {3}, {{0.4, 0.64}}},
        {{5}, {0}, {{0.4, 0.48}}},
        {{5}, {1}, {{0.4, 0.48}}},
        // Zero duration with a later token: stretches to it; a given duration does not.
        {{5, 9}, {0, 0}, {{0.4, 0.72}, {0.72, 0.8}}},
        {{5, 9}, {2, 0}, {{0.4, 0.56}, {0.72, 0.8}}},
        // A shorter duration list limits the records.
        {{5, 9}, {2}, {{0.4, 0.56}}},
    };
    for (const Case& c : cases) {
        const std::vector<int> ids(c.frames.size(), 3);
        const std::vector<float> confidences(c.frames.size(), 0.5f);
        const auto timings = assembler.createTokenTimings(ids, c.frames, confidences, c.durations);
        ASSERT_EQ(timings.size(), c.spans.size());
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_NEAR(timings[i].startTime, c.spans[i].first, 1e-9) << i;
            EXPECT_NEAR(timings[i].endTime, c.spans[i].second, 1e-9) << i;
        }
    }
}

TEST_F(TranscriptAssemblerTest, TimingsAreSortedStablyAndNameUnknownIds) {
    // Frame 3 moves ahead of the two tokens on frame 7, which keep their input order 8 then 1.
    // Each confidence has to travel with its token through the sort. An id missing from the
    // vocabulary still gets a record, named "token_" plus the id.
    const auto timings = assembler.createTokenTimings(std::vector<int>{8, 42, 1}, std::vector<int>{7, 3, 7},
                                                      std::vector<float>{0.1f, 0.2f, 0.3f}, std::vector<int>{1, 1, 1});
    ASSERT_EQ(timings.size(), 3u);
    EXPECT_EQ(timings[0].token, "token_42");
    EXPECT_EQ(timings[0].confidence, 0.2f);
    EXPECT_EQ(timings[1].token, "  b");
    EXPECT_EQ(timings[2].token, " Hel");
}

TEST_F(TranscriptAssemblerTest, MismatchedListsGiveNoTimings) {
    const std::vector<int> ids{1, 2};
    EXPECT_TRUE(assembler.createTokenTimings({}, {}, {}, {}).empty());
    // Ids, frames and confidences must have equal lengths, otherwise no records are made at all.
    // Durations are treated differently: an empty list is allowed and a shorter one just limits
    // the count.
    EXPECT_TRUE(assembler.createTokenTimings(ids, std::vector<int>{1}, std::vector<float>{1, 1}, {}).empty());
    EXPECT_TRUE(assembler.createTokenTimings(ids, std::vector<int>{1, 2}, std::vector<float>{1}, {}).empty());
}

TEST_F(TranscriptAssemblerTest, ConfidenceIsTheClampedMeanOrAFallback) {
    struct Case {
        std::size_t tokenCount;
        bool isEmpty;
        std::vector<float> confidences;
        float expected;
        bool warns;
    };
    // The mean is clamped to 0.1 through 1.0: 0.05 and 0.07 average 0.06 and give 0.1, while 3.0
    // gives 1.0. An empty transcript returns 0.1 without a warning, even with confidences present.
    // For text that is not empty, a confidence count differing from the token count gives 0.5 and
    // logs the warning.
    const Case cases[] = {
        {2, false, {0.5f, 0.7f}, 0.6f, false},  {2, false, {0.05f, 0.07f}, 0.1f, false},
        {1, false, {3.0f}, 1.0f, false},         {0, true, {}, 0.1f, false},
        {2, true, {0.9f, 0.9f}, 0.1f, false},    {2, false, {}, 0.5f, true},
        {3, false, {0.9f, 0.9f}, 0.5f, true},
    };
    for (const Case& c : cases) {
        // The sink lives for the whole test, so warnings from an earlier row must be cleared
        // before this row is counted.
        sink->entries.clear();
        EXPECT_FLOAT_EQ(assembler.calculateConfidence(c.tokenCount, c.isEmpty, c.confidences), c.expected);
        EXPECT_EQ(sink->messages(AppLogger::Level::warning), c.warns ? std::vector<std::string>{kWarning} : std::vector<std::string>{});
    }
}

TEST_F(TranscriptAssemblerTest, ResultCarriesTextTimingsConfidenceAndDuration) {
    const std::vector<float> samples(8000, 0.0f);
    // The duration comes from the samples, 8000 / 16000 = 0.5 s, and not from the 188 passed
    // beside them. The confidence is the mean of 0.8, 0.6 and 0.7, and the processing time is
    // passed through as given.
    const ASRResult result = assembler.processTranscriptionResult(
        std::vector<int>{1, 2, 4}, std::vector<int>{0, 1, 3}, std::vector<float>{0.8f, 0.6f, 0.7f},
        std::vector<int>{1, 2, 1}, 188, samples, 0.25);
    EXPECT_EQ(result.text, "Hello.");
    EXPECT_FLOAT_EQ(result.confidence, 0.7f);
    EXPECT_DOUBLE_EQ(result.duration, 0.5);
    EXPECT_DOUBLE_EQ(result.processingTime, 0.25);
    ASSERT_TRUE(result.tokenTimings);
    EXPECT_EQ(result.tokenTimings->size(), 3u);
    EXPECT_FALSE(result.performanceMetrics || result.ctcDetectedTerms || result.ctcAppliedTerms);
}

TEST_F(TranscriptAssemblerTest, EmptyOrUnknownTranscriptsHaveTheMinimumConfidence) {
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::size_t timings;
    };
    // All three rows count as empty transcripts, so the 0.9 confidences are ignored in favour of
    // 0.1. The line break row shows that the emptiness check disregards whitespace that text
    // conversion would keep. Unknown ids add no text but still produce timing records.
    for (const Case& c : {Case{"no tokens", {}, 0}, Case{"only unknown ids", {500, 501}, 2},
                          Case{"only a line break", {12}, 1}}) {
        SCOPED_TRACE(c.name);
        const std::vector<int> frames(c.ids.size(), 2);
        const std::vector<float> confidences(c.ids.size(), 0.9f);
        const std::vector<float> samples(1600);
        const ASRResult result = assembler.processTranscriptionResult(c.ids, frames, confidences, {}, 0, samples, 0);
        ASSERT_TRUE(result.tokenTimings);
        EXPECT_EQ(result.tokenTimings->size(), c.timings);
        if (c.timings == 2) {
            EXPECT_EQ(result.tokenTimings->front().token, "token_500");
        }
        EXPECT_FLOAT_EQ(result.confidence, 0.1f);
        EXPECT_DOUBLE_EQ(result.duration, 0.1);
    }
    // Lists that do not line up: empty timings and the fallback confidence with its warning.
    sink->entries.clear();
    // Two ids against one frame and one confidence: the text is still built from the ids alone,
    // while the timings come back as an empty list, not an absent one.
    const ASRResult mismatched = assembler.processTranscriptionResult(
        std::vector<int>{1, 2}, std::vector<int>{0}, std::vector<float>{0.9f}, {}, 0, {}, 0);
    EXPECT_EQ(mismatched.text, "Hello");
    ASSERT_TRUE(mismatched.tokenTimings);
    EXPECT_TRUE(mismatched.tokenTimings->empty());
    EXPECT_FLOAT_EQ(mismatched.confidence, 0.5f);
    EXPECT_EQ(sink->messages(AppLogger::Level::warning), std::vector<std::string>{kWarning});
}

}  // namespace
}  // namespace tessarine
