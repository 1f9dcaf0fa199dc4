/*
 * Runs the TDT decoding loop against a scripted joint and a test decoder whose outputs reveal the
 * token they were fed. A test writes rules of frame, previous token and answer, calls run(), then
 * compares the hypothesis, the joint's call trace and the changed decoder state with values worked
 * out by hand. The trace is global and reading it empties it, so a case that inspects it has to
 * drain it. The decoder state also outlives a run, so table-driven cases begin by resetting it.
 */
#include "asr/decoder/TdtDecoderV3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <numeric>

#include "DecoderTestSupport.h"
#include "runtime/CompiledModelFormat.h"
#include "shared/ANEMemoryUtils.h"

namespace tessarine {
namespace {

using namespace decodertest;
using testing::JointScript;

/// A "decoder" output as the stand-in decoder produces it for `token`.
ml::MultiArrayPtr decoderOutputFor(int token) {
    // Element 0 carries the token and the others hold -h, so token 5 gives 5, -1, -2 and so on.
    // The joint reads the previous token back from here, which shows a test which predictor output
    // was used.
    auto out = ml::MultiArray::make({1, 640, 1}, ml::DataType::float32);
    for (int h = 1; h < 640; ++h) out->setValue(h, -h);
    out->setValue(0, token);
    return out;
}

std::vector<int> iota(int from, int count) {
    std::vector<int> v(static_cast<std::size_t>(count));
    std::iota(v.begin(), v.end(), from);
    return v;
}

class TdtDecoderV3Test : public ::testing::Test {
protected:
    // The trace is shared between tests, so calls left by an earlier one are thrown away;
    // otherwise they would come first in this test's trace.
    TdtDecoderV3Test() {
        config.encoderHiddenSize = kHidden;
        testing::takeJointTrace();
    }

    // Takes the script by value because it overwrites the hidden size and turns tracing on. State
    // is the fixture's own object and comes back changed, so two calls without a reset decode as
    // consecutive windows.
    TdtHypothesis run(JointScript script, const DecodeArgs& args = {}) {
        script.encoderHiddenSize = config.encoderHiddenSize;
        script.trace = true;
        jointModel = testing::makeStandInJoint(script);
        return decode(config, *decoderModel, *jointModel, state, args);
    }

    /// The encoder frames the joint was evaluated at, in order.
    static std::vector<int> tracedFrames() {
        std::vector<int> frames;
        for (const auto& call : testing::takeJointTrace()) frames.push_back(call.frame);
        return frames;
    }

    /// Decoder runs since the state was last zeroed (the stand-in counts them in h[0]).
    double decoderRuns() const { return state.hiddenState->value(0); }

    ASRConfig config;
    // Copies of this struct share the hiddenState and cellState arrays by pointer, while
    // lastToken, timeJump and the predictorOutput pointer belong to each copy.
    TdtDecoderState state = TdtDecoderState::init(2);
    ml::ModelPtr decoderModel = testing::makeStandInDecoder();
    ml::ModelPtr jointModel;
};

// The joint would answer token 9 on any frame, so a single evaluation would show up. One frame is
// as much too short as none, and a start at or past the usable frames (20 of 20, 5 of 5) returns
// before either model runs.
TEST_F(TdtDecoderV3Test, ShortOrExhaustedWindowsReturnNothingAndLeaveTheStateAlone) {
    struct Case {
        const char* name;
        int encoderSequenceLength;
        int actualAudioFrames;
        int contextFrameAdjustment;
    };
    for (const Case& c : {Case{"one frame", 1, 20, 0}, Case{"no frames", 0, 20, 0},
                          Case{"start at the end", 20, 20, 20}, Case{"start past the real audio", 20, 5, 5}}) {
        SCOPED_TRACE(c.name);
        state = TdtDecoderState::init(2);
        const auto predictor = decoderOutputFor(5);
        // Recognisable values go in first, because a fresh state would look the same after an
        // unwanted reset. A decoder run would also turn the 7 into 8.
        state.lastToken = 5;
        state.predictorOutput = predictor;
        state.hiddenState->setValue(0, 7);
        const auto hidden = state.hiddenState;
        const auto runsBefore = testing::decoderRunCount();

        DecodeArgs args;
        args.encoderSequenceLength = c.encoderSequenceLength;
        args.actualAudioFrames = c.actualAudioFrames;
        args.contextFrameAdjustment = c.contextFrameAdjustment;
        const TdtHypothesis h = run(JointScript{}.on(std::nullopt, std::nullopt, {token(9)}), args);

        EXPECT_TRUE(h.tokenIds.empty() && h.timestamps.empty() && h.tokenDurations.empty() &&
                    h.tokenConfidences.empty());
        EXPECT_EQ(h.score, 0.0f);
        EXPECT_FALSE(h.lastToken);
        ASSERT_TRUE(h.decoderState);
        EXPECT_EQ(h.decoderState->hiddenState, hidden);
        EXPECT_EQ(state.hiddenState, hidden);
        EXPECT_EQ(state.hiddenState->value(0), 7.0);
        EXPECT_EQ(state.lastToken, 5);
        EXPECT_EQ(state.predictorOutput, predictor);
        EXPECT_FALSE(state.timeJump);
        EXPECT_TRUE(tracedFrames().empty());
        EXPECT_EQ(testing::decoderRunCount(), runsBefore);
    }
}

// Without an override the start is the carried jump plus the adjustment, floored at 0: 2 + 4
// starts at 6, and -10 + 4 = -6 starts at 0. An empty jump counts as 0, but a carried jump of
// exactly 0 with adjustment 0 is a case of its own and starts at frame 25. An override replaces
// the sum, so 7 wins over the carried 3.
TEST_F(TdtDecoderV3Test, StartFrameComesFromOverrideCarriedJumpOrAdjustment) {
    struct Case {
        const char* name;
        std::optional<int> timeJump;
        int contextFrameAdjustment;
        std::optional<int> override;
        int firstFrame;
    };
    for (const Case& c : {Case{"fresh state", std::nullopt, 0, std::nullopt, 0},
                          Case{"fresh state with adjustment", std::nullopt, 4, std::nullopt, 4},
                          Case{"carried jump 3", 3, 0, std::nullopt, 3},
                          Case{"carried jump 0 and no adjustment", 0, 0, std::nullopt, 25},
                          Case{"carried jump 0 with adjustment", 0, 2, std::nullopt, 2},
                          Case{"jump plus adjustment", 2, 4, std::nullopt, 6},
                          Case{"negative sum starts at 0", -10, 4, std::nullopt, 0},
                          Case{"override wins over the jump", 3, 0, 7, 7}}) {
        SCOPED_TRACE(c.name);
        state = TdtDecoderState::init(2);
        state.timeJump = c.timeJump;
        DecodeArgs args;
        // The default window of 20 frames would end before the start at 25. The script is blank
        // throughout, so the loop walks to frame 39 and leaves a jump of 40 - 40 = 0.
        args.frames = 40;
        args.contextFrameAdjustment = c.contextFrameAdjustment;
        args.initialTimeIndexOverride = c.override;
        run(JointScript{}, args);
        const auto frames = tracedFrames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front(), c.firstFrame);
        EXPECT_EQ(frames.back(), 39);
        EXPECT_EQ(state.timeJump, 0);
    }
}

// The loop ends at the smaller length, min(30, 10) = 10 and min(8, 10) = 8, although the encoder
// array holds 30 frames. One token per frame makes the timestamps show how far it went.
TEST_F(TdtDecoderV3Test, DecodingStopsAtTheRealAudioOrTheValidEncoderLength) {
    struct Case {
        const char* name;
        int encoderSequenceLength;
        int actualAudioFrames;
        int effectiveFrames;
    };
    for (const Case& c : {Case{"padding after the audio", 30, 10, 10}, Case{"encoder shorter", 8, 10, 8}}) {
        SCOPED_TRACE(c.name);
        state = TdtDecoderState::init(2);
        DecodeArgs args;
        args.frames = 30;
        args.encoderSequenceLength = c.encoderSequenceLength;
        args.actualAudioFrames = c.actualAudioFrames;
        JointScript script;
        script.fallback = token(7);
        const TdtHypothesis h = run(script, args);
        // The last frame's token jumps to the end, so the main loop does not record it.
        EXPECT_EQ(h.timestamps, iota(0, c.effectiveFrames - 1));
        EXPECT_EQ(tracedFrames().back(), c.effectiveFrames - 1);
        // The jump is measured from the effective length, not from the array: in the first case
        // the last token ends at 10, and 10 - 10 = 0.
        EXPECT_EQ(state.timeJump, 0);
    }
}

// Without the forced step, frame 0 would be evaluated again with the same inputs and the loop
// could stay there. Here it moves to 1, where token 5 with duration 2 leads to frame 3.
TEST_F(TdtDecoderV3Test, BlankWithDurationZeroStillAdvancesOneFrame) {
    JointScript script;
    // A previous token of nullopt matches anything, while kBlank matches the blank fed by priming.
    // The rule for frame 1 therefore stops matching once token 5 has been fed.
    script.on(0, std::nullopt, {blank(0)}).on(1, kBlank, {token(5, 2)});
    const TdtHypothesis h = run(script);
    EXPECT_EQ(h.tokenIds, std::vector<int>{5});
    EXPECT_EQ(h.timestamps, std::vector<int>{1});
    EXPECT_EQ(h.tokenDurations, std::vector<int>{2});
    const auto frames = tracedFrames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(std::vector<int>(frames.begin(), frames.begin() + 3), (std::vector<int>{0, 1, 3}));
}

// A token of duration 0 keeps the loop on its frame until the emissions there reach
// maxSymbolsPerStep; then the position is pushed on by one, on top of the token's duration. A
// limit of 10 gives 2 + 2 = 4, a limit of 2 gives 2 + 2 + 1 = 5, and a limit of 1 gives 2 + 0 + 1
// = 3 before token 6 is reached. The recorded durations do not include this push.
TEST_F(TdtDecoderV3Test, SymbolsPerFrameRules) {
    // On frame 2 the joint emits 5 (duration 0) and then 6 (duration 2).
    struct Case {
        std::int64_t maxSymbolsPerStep;
        std::vector<int> tokens;
        std::vector<int> durations;
        int frameAfterEmissions;
    };
    for (const Case& c : {Case{10, {5, 6}, {0, 2}, 4}, Case{2, {5, 6}, {0, 2}, 5}, Case{1, {5}, {0}, 3}}) {
        SCOPED_TRACE("maxSymbolsPerStep " + std::to_string(c.maxSymbolsPerStep));
        config.tdtConfig.maxSymbolsPerStep = c.maxSymbolsPerStep;
        state = TdtDecoderState::init(2);
        JointScript script;
        // Token 6 needs 5 as its predecessor, so the pair also proves that the predictor is
        // refreshed between two emissions on one frame.
        script.on(2, kBlank, {token(5, 0)}).on(2, 5, {token(6, 2)});
        const TdtHypothesis h = run(script);
        EXPECT_EQ(h.tokenIds, c.tokens);
        EXPECT_EQ(h.timestamps, std::vector<int>(c.tokens.size(), 2));
        EXPECT_EQ(h.tokenDurations, c.durations);
        const auto frames = tracedFrames();
        const auto afterTwo = std::find_if(frames.begin(), frames.end(), [](int f) { return f > 2; });
        ASSERT_NE(afterTwo, frames.end());
        EXPECT_EQ(*afterTwo, c.frameAfterEmissions);
    }
}

// Unlike the push at maxSymbolsPerStep, this one is recorded: the second duration of 0 becomes 1.
// Without it the loop would evaluate frame 2 yet again.
TEST_F(TdtDecoderV3Test, SecondZeroDurationEmissionOnAFrameIsPushedOn) {
    JointScript script;
    script.on(2, kBlank, {token(5, 0)}).on(2, 5, {token(6, 0)});
    const TdtHypothesis h = run(script);
    EXPECT_EQ(h.tokenIds, (std::vector<int>{5, 6}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{2, 2}));
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{0, 1}));
    const auto frames = tracedFrames();
    EXPECT_EQ(std::vector<int>(frames.begin(), frames.begin() + 5), (std::vector<int>{0, 1, 2, 2, 3}));
}

// One token per frame fills the limit of 150 with frames 0 to 149. The next decision has already
// moved the position to 151, so the jump is 151 - 200 = -49: decoding stopped short of the
// window's end. The decoder ran once for priming and 150 times for fed tokens.
TEST_F(TdtDecoderV3Test, TokenLimitEndsTheLoopWithANegativeJump) {
    JointScript script;
    script.fallback = token(7);
    script.on(150, std::nullopt, {token(9)});
    DecodeArgs args;
    args.frames = 200;
    const TdtHypothesis h = run(script, args);
    EXPECT_EQ(h.timestamps, iota(0, 150));
    // The 151st token was decided on frame 150 but neither recorded nor fed:
    // it is the hypothesis's last token, not the state's.
    EXPECT_EQ(h.lastToken, 9);
    EXPECT_EQ(tracedFrames().back(), 150);
    EXPECT_EQ(decoderRuns(), 151.0);
    EXPECT_EQ(state.timeJump, 151 - 200);
    EXPECT_EQ(state.lastToken, 7);
}

// The joint's duration output is an index into durationBins, so index 2 picks -2 here. Accepting
// it would move the loop backwards.
TEST_F(TdtDecoderV3Test, NegativeDurationBinsAreRefused) {
    config.tdtConfig.durationBins = {0, 1, -2, 3, 4};
    JointScript script;
    script.on(3, std::nullopt, {token(5, 2)});
    expectProcessingFailed([&] { run(script); }, "Duration bin 2 maps to a negative duration: -2");
}

// The token ends at 8 + 4 = 12, so the main loop leaves it out. An inner chunk stores the jump 12
// - 10 = 2 for the next window; the last chunk has no next window, so its flush evaluates the
// final frames again and records the token.
TEST_F(TdtDecoderV3Test, EndOfAudioFlushRecoversATokenCarriedPastTheEnd) {
    // On frame 8 the joint emits 5 with duration 4, which jumps past the last frame 9.
    struct Case {
        bool isLastChunk;
        std::vector<int> tokens;
        std::vector<int> timestamps;
        std::vector<int> flushFrames;
        std::optional<int> timeJump;
        std::optional<int> lastToken;
    };
    for (const Case& c : {Case{false, {}, {}, {}, 2, std::nullopt},
                          Case{true, {5}, {109}, {9, 9, 8, 9, 9, 8, 9, 9}, std::nullopt, 5}}) {
        SCOPED_TRACE(c.isLastChunk ? "last chunk" : "inner chunk");
        state = TdtDecoderState::init(2);
        DecodeArgs args;
        args.frames = 10;
        args.globalFrameOffset = 100;
        args.isLastChunk = c.isLastChunk;
        JointScript script;
        script.on(8, kBlank, {token(5, 4)});
        const TdtHypothesis h = run(script, args);
        EXPECT_EQ(h.tokenIds, c.tokens);
        // The flushed token is found on candidate frame 8 but stamped 100 + 9 = 109, because
        // timestamps use the running position, which is held at the last frame.
        EXPECT_EQ(h.timestamps, c.timestamps);
        EXPECT_EQ(h.tokenDurations, std::vector<int>(c.tokens.size(), 4));
        auto frames = tracedFrames();
        ASSERT_GE(frames.size(), 9u);
        EXPECT_EQ(std::vector<int>(frames.begin(), frames.begin() + 9), iota(0, 9));
        // The flush cycles through the current position, the last frame and the one before: 9, 9,
        // 8. The token on 8 resets the count of blanks, and five blanks in a row then end the
        // flush, so 3 + 5 = 8 evaluations.
        EXPECT_EQ(std::vector<int>(frames.begin() + 9, frames.end()), c.flushFrames);
        EXPECT_EQ(state.timeJump, c.timeJump);
        EXPECT_EQ(state.lastToken, c.lastToken);
    }
}

TEST_F(TdtDecoderV3Test, FlushCyclesOverTheLastFramesOfTheView) {
    // Real audio ends at frame 6 of 10: the first candidate is the frame the loop
    // stopped at (a padding frame), then the last real frame, then the one before.
    DecodeArgs args;
    args.frames = 10;
    args.actualAudioFrames = 6;
    args.isLastChunk = true;
    const TdtHypothesis h = run(JointScript{}, args);
    EXPECT_TRUE(h.tokenIds.empty());
    const auto frames = tracedFrames();
    // Six main-loop frames plus the five blanks after which the flush gives up.
    ASSERT_EQ(frames.size(), 11u);
    EXPECT_EQ(std::vector<int>(frames.begin() + 6, frames.end()), (std::vector<int>{6, 5, 4, 6, 5}));
}

TEST_F(TdtDecoderV3Test, FlushAfterTheTokenLimitResumesWhereTheLoopStopped) {
    // The token limit holds for the main loop but not for the flush, so six tokens come back.
    // maxSymbolsPerStep also caps the flush, here at three steps.
    config.tdtConfig.maxTokensPerChunk = 3;
    config.tdtConfig.maxSymbolsPerStep = 3;
    JointScript script;
    script.fallback = token(7, 4);
    DecodeArgs args;
    args.isLastChunk = true;
    const TdtHypothesis h = run(script, args);
    // Loop: 0, 4, 8, then the fourth token on 12 stops it at 16. Flush: 16, then
    // each step jumps by the token's duration (capped at the window's end).
    EXPECT_EQ(h.timestamps, (std::vector<int>{0, 4, 8, 16, 19, 19}));
    const auto frames = tracedFrames();
    EXPECT_EQ(std::vector<int>(frames.end() - 3, frames.end()), (std::vector<int>{16, 19, 18}));
    EXPECT_FALSE(state.timeJump);
}

TEST_F(TdtDecoderV3Test, FlushStopsAfterMaxSymbolsWhenTokensKeepComing) {
    // The rule for frame 3 accepts any previous token, so the flush would keep finding it. The cap
    // of four steps ends it, since the single blank on frame 2 is not enough to.
    config.tdtConfig.maxSymbolsPerStep = 4;
    JointScript script;
    script.on(3, std::nullopt, {token(5, 4)});  // past the end, and again in every flush round
    DecodeArgs args;
    args.frames = 4;
    args.isLastChunk = true;
    const TdtHypothesis h = run(script, args);
    // Candidates cycle over frames 3, 3, 2, 3: the token comes back on every visit to frame 3.
    EXPECT_EQ(h.tokenIds, (std::vector<int>{5, 5, 5}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{3, 3, 3}));
    const auto frames = tracedFrames();
    EXPECT_EQ(std::vector<int>(frames.end() - 4, frames.end()), (std::vector<int>{3, 3, 2, 3}));
}

TEST_F(TdtDecoderV3Test, TokensBeforeTheEmissionThresholdAreDecodedButNotRecorded) {
    JointScript script;
    script.fallback = token(7, 1, 0.5f);
    DecodeArgs args;
    args.globalFrameOffset = 90;
    // The threshold is inclusive: window frame 10 is 90 + 10 = 100 and is recorded, frame 9 at 99
    // is not. Skipped tokens add nothing to the score, which is 9 * 0.5 = 4.5.
    args.emitTokensAfterGlobalFrame = 100;
    const TdtHypothesis h = run(script, args);
    // Window frames 10...18; frame 19's token runs past the end.
    EXPECT_EQ(h.timestamps, iota(100, 9));
    EXPECT_EQ(h.tokenIds, std::vector<int>(9, 7));
    EXPECT_FLOAT_EQ(h.score, 4.5f);
    EXPECT_EQ(decoderRuns(), 20.0);  // priming and every token fed, recorded or not
    EXPECT_EQ(h.lastToken, 7);
}

// The ids 7883, 7952 and 7948 drop the carried output when they are the last token, even if they
// came in with the state and nothing was emitted. The other ids here leave the same array in
// place.
TEST_F(TdtDecoderV3Test, PunctuationAsLastTokenDropsTheCarriedPredictorOutput) {
    struct Case {
        std::optional<int> emitted;
        int incomingLastToken;
        bool keepsPredictorOutput;
    };
    for (const Case& c : {Case{7883, 3, false}, Case{7952, 3, false}, Case{7948, 3, false}, Case{10, 3, true},
                          Case{std::nullopt, 7883, false}, Case{std::nullopt, 3, true}}) {
        SCOPED_TRACE("emitted " + (c.emitted ? std::to_string(*c.emitted) : std::string("nothing")));
        state = TdtDecoderState::init(2);
        const auto predictor = decoderOutputFor(c.incomingLastToken);
        state.lastToken = c.incomingLastToken;
        // A carried output makes the run skip priming, so the joint sees incomingLastToken as the
        // previous token on frame 0 and the rule below matches.
        state.predictorOutput = predictor;
        JointScript script;
        if (c.emitted) script.on(0, c.incomingLastToken, {token(*c.emitted)});
        run(script);
        EXPECT_EQ(state.lastToken, c.emitted.value_or(c.incomingLastToken));
        EXPECT_EQ(state.predictorOutput, c.keepsPredictorOutput ? predictor : nullptr);
    }
}

// Values that are not finite become 0, and the rest are clamped: -0.5 gives 0 and 1.5 gives 1. The
// score sums the cleaned values, 1 + 0.25 = 1.25; a raw NaN would spoil the whole sum.
TEST_F(TdtDecoderV3Test, ProbabilitiesBecomeClampedConfidences) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    JointScript script;
    script.on(0, std::nullopt, {token(7, 1, nan)})
        .on(1, std::nullopt, {token(7, 1, inf)})
        .on(2, std::nullopt, {token(7, 1, -0.5f)})
        .on(3, std::nullopt, {token(7, 1, 1.5f)})
        .on(4, std::nullopt, {token(7, 1, 0.25f)});
    DecodeArgs args;
    // The sixth frame is a blank that keeps the fifth token inside the window. With five frames
    // that token would reach the end and go unrecorded.
    args.frames = 6;
    const TdtHypothesis h = run(script, args);
    EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f, 0.25f}));
    EXPECT_FLOAT_EQ(h.score, 1.25f);
}

// Decodes the same 12 frames from four memory layouts. The joint takes the frame number from the
// encoder values, so a copy that ignored a stride would trigger the wrong rules or change the
// trace.
TEST_F(TdtDecoderV3Test, EncoderLayoutsAndStridesDecodeAlike) {
    config.encoderHiddenSize = 1024;
    const int frames = 12;
    JointScript script;
    script.on(1, kBlank, {token(5, 0)})
        .on(1, 5, {token(6, 1, 0.7f)})
        .on(4, std::nullopt, {token(9, 3, 0.6f)})
        .on(11, 9, {token(11, 4)});  // past the end: found again by the flush

    auto timeMajor = testing::makeFrameIndexedEncoderOutput(frames, 1024, true);
    // Frames stored last to first, read through a negative time stride.
    auto reversedStorage = ml::MultiArray::make({frames, 1024}, ml::DataType::float32);
    for (int t = 0; t < frames; ++t) {
        for (int h = 0; h < 1024; ++h) {
            reversedStorage->setValue(static_cast<std::int64_t>(frames - 1 - t) * 1024 + h, t * 1024 + h);
        }
    }
    // The view starts at the last stored row, offset 11 * 1024 = 11264, and goes back 1024
    // elements per frame, so frame 0 is the last row and frame 11 the first. From the start of the
    // storage, the negative stride would leave the buffer.
    auto reversed = ml::MultiArray::view(reversedStorage->data<float>() + (frames - 1) * 1024, {1, frames, 1024},
                                         ml::DataType::float32, {frames * 1024, -1024, 1}, reversedStorage);
    // [1, 1024, 12] with the time axis padded to 16 elements.
    auto padded = ANEMemoryUtils::createAlignedArray(std::vector<std::int64_t>{1, 1024, frames},
                                                     ml::DataType::float32, true);
    for (int t = 0; t < frames; ++t) {
        // Writing through data() means applying the stride by hand: with rows 16 apart, h = 2 and
        // t = 3 land on 2 * 16 + 3 = 35, not on 27.
        for (int h = 0; h < 1024; ++h) padded->data<float>()[h * padded->strides()[1] + t] = t * 1024 + h;
    }

    struct Result {
        TdtHypothesis hypothesis;
        std::vector<int> frames;
    };
    // Does the setup of run(), which has no parameter for an encoder array. Without the reset, the
    // last token 11 of one decode would be carried into the next layout.
    auto decodeWith = [&](const ml::MultiArrayPtr& encoder) {
        state = TdtDecoderState::init(2);
        DecodeArgs args;
        args.frames = frames;
        args.isLastChunk = true;
        script.encoderHiddenSize = 1024;
        script.trace = true;
        jointModel = testing::makeStandInJoint(script);
        TdtHypothesis h = decode(config, *decoderModel, *jointModel, state, args, encoder);
        return Result{h, tracedFrames()};
    };
    const Result expected = decodeWith(testing::makeFrameIndexedEncoderOutput(frames, 1024, false));
    EXPECT_EQ(expected.hypothesis.tokenIds, (std::vector<int>{5, 6, 9, 11}));
    for (const auto& [name, encoder] : {std::pair{"[1, T, 1024]", timeMajor}, std::pair{"negative stride", reversed},
                                        std::pair{"padded time axis", padded}}) {
        SCOPED_TRACE(name);
        const Result r = decodeWith(encoder);
        EXPECT_EQ(r.hypothesis.tokenIds, expected.hypothesis.tokenIds);
        EXPECT_EQ(r.hypothesis.timestamps, expected.hypothesis.timestamps);
        EXPECT_EQ(r.hypothesis.tokenDurations, expected.hypothesis.tokenDurations);
        EXPECT_EQ(r.hypothesis.tokenConfidences, expected.hypothesis.tokenConfidences);
        EXPECT_EQ(r.frames, expected.frames);
    }
}

TEST_F(TdtDecoderV3Test, DecoderOutputMayBeChannelsLast) {
    JointScript script;
    script.on(1, kBlank, {token(5, 0)}).on(1, 5, {token(6, 2)});
    const TdtHypothesis expected = run(script);
    testing::DecoderBehaviour channelsLast;
    channelsLast.channelsLast = true;
    decoderModel = testing::makeStandInDecoder(channelsLast);
    // The first run leaves 6 as the last token, so without a reset the kBlank rule on frame 1
    // would not match.
    state = TdtDecoderState::init(2);
    const TdtHypothesis h = run(script);
    EXPECT_EQ(h.tokenIds, expected.tokenIds);
    EXPECT_EQ(h.timestamps, expected.timestamps);
    EXPECT_EQ(h.tokenDurations, (std::vector<int>{0, 2}));
}

// English replaces the Cyrillic 10 with the best-scoring Latin candidate: 11 with logit 2 beats 12
// with logit 1, although 12 is listed earlier. Russian already fits 10, so the joint's own
// probability stays. Without a hint or a vocabulary nothing is replaced.
TEST_F(TdtDecoderV3Test, LanguageHintPrefersTheHintedScriptInTheMainLoop) {
    const Vocabulary vocabulary{{10, "\u2581привет"}, {11, "\u2581hello"}, {12, "\u2581bonjour"}, {13, "мир"}};
    ScriptedDecision cyrillic = token(10, 1, 0.8f);
    cyrillic.topKIds = std::vector<int>{10, 13, 12, 11};
    cyrillic.topKLogits = std::vector<float>{3.0f, 2.5f, 1.0f, 2.0f};
    // A replaced token gets its softmax over all four candidates, Cyrillic ones included, with the
    // top logit 3 subtracted from each for stability: about 0.368 / 2.110 = 0.174.
    const float softmax = std::exp(-1.0f) / (1.0f + std::exp(-0.5f) + std::exp(-2.0f) + std::exp(-1.0f));
    struct Case {
        const char* name;
        std::optional<Language> language;
        const Vocabulary* vocabulary;
        int token;
        float confidence;
    };
    for (const Case& c : {Case{"no hint", std::nullopt, &vocabulary, 10, 0.8f},
                          Case{"english", Language::english, &vocabulary, 11, softmax},
                          Case{"russian keeps the token", Language::russian, &vocabulary, 10, 0.8f},
                          Case{"no vocabulary", Language::english, nullptr, 10, 0.8f}}) {
        SCOPED_TRACE(c.name);
        state = TdtDecoderState::init(2);
        DecodeArgs args;
        args.language = c.language;
        args.vocabulary = c.vocabulary;
        const TdtHypothesis h = run(JointScript{}.on(0, std::nullopt, {cyrillic}), args);
        ASSERT_EQ(h.tokenIds.size(), 1u);
        EXPECT_EQ(h.tokenIds[0], c.token);
        EXPECT_FLOAT_EQ(h.tokenConfidences[0], c.confidence);
        EXPECT_EQ(h.lastToken, c.token);
    }
}

TEST_F(TdtDecoderV3Test, FlushDoesNotApplyTheLanguageHint) {
    const Vocabulary vocabulary{{10, "\u2581привет"}, {11, "\u2581hello"}};
    ScriptedDecision cyrillic = token(10, 4, 0.8f);
    cyrillic.topKIds = std::vector<int>{10, 11};
    cyrillic.topKLogits = std::vector<float>{3.0f, 2.0f};
    DecodeArgs args;
    args.frames = 2;
    args.isLastChunk = true;
    args.language = Language::english;
    args.vocabulary = &vocabulary;
    // Frame 1's token jumps past the end in the main loop; the flush records it unchanged.
    const TdtHypothesis h = run(JointScript{}.on(1, kBlank, {cyrillic}), args);
    // With the hint applied the result would be 11 with a confidence of e^-1 / (1 + e^-1), about
    // 0.27.
    EXPECT_EQ(h.tokenIds, std::vector<int>{10});
    EXPECT_EQ(h.tokenConfidences, std::vector<float>{0.8f});
}

/// A joint that triggers a stop source after a number of evaluations.
class StoppingJoint final : public ml::ModelKernel {
public:
    // Copies of a stop source share one stop state, so a stop requested here reaches the token
    // that the test passes to decode().
    StoppingJoint(ml::ModelPtr inner, std::stop_source source, int stopAfter)
        : inner_(std::move(inner)), source_(std::move(source)), stopAfter_(stopAfter) {}
    void predict(const ml::FeatureProvider& inputs, const ml::PredictionOptions& options,
                 ml::DictionaryFeatureProvider& outputs) const override {
        // The inner joint runs first, so the evaluation that triggers the stop still delivers its
        // result and the next check sees the request. The count is raised before the comparison,
        // so a stopAfter of 0 does not match and the test has to request that stop itself.
        inner_->prediction(inputs, options, outputs);
        if (++evaluations == stopAfter_) source_.request_stop();
    }
    mutable std::atomic<int> evaluations{0};

private:
    ml::ModelPtr inner_;
    mutable std::stop_source source_;
    int stopAfter_;
};

// The checks come before joint evaluations, so the evaluation count tells which one fired. A stop
// after evaluation 1 is seen before frame 1. A stop after evaluation 3 is seen if a flush follows;
// otherwise no check is left and the window completes normally.
TEST_F(TdtDecoderV3Test, CancellationIsCheckedPerStepPerBlankAndPerFlushStep) {
    struct Case {
        const char* name;
        int stopAfter;
        bool isLastChunk;
        bool cancelled;
    };
    // Three frames of blanks: one main-loop step, two blank steps, then the flush.
    for (const Case& c : {Case{"before the first step", 0, false, true}, Case{"in the blank loop", 1, false, true},
                          Case{"in the flush", 3, true, true}, Case{"after the last check", 3, false, false}}) {
        SCOPED_TRACE(c.name);
        state = TdtDecoderState::init(2);
        std::stop_source source;
        if (c.stopAfter == 0) source.request_stop();
        auto kernel = std::make_unique<StoppingJoint>(testing::makeStandInJoint([] {
                                                          JointScript s;
                                                          s.encoderHiddenSize = kHidden;
                                                          return s;
                                                      }()),
                                                      source, c.stopAfter);
        // Taken before the pointer is moved. The model then owns the same object, so the reference
        // stays valid as long as joint lives.
        const StoppingJoint& stopping = *kernel;
        const ml::Model joint(testing::standInJointDescription(kHidden), std::move(kernel));
        DecodeArgs args;
        args.frames = 3;
        args.isLastChunk = c.isLastChunk;
        args.stopToken = source.get_token();
        if (c.cancelled) {
            EXPECT_THROW(decode(config, *decoderModel, joint, state, args), CancellationError);
            EXPECT_FALSE(state.timeJump);
        } else {
            EXPECT_NO_THROW(decode(config, *decoderModel, joint, state, args));
            EXPECT_EQ(state.timeJump, 0);
        }
        EXPECT_EQ(stopping.evaluations.load(), c.stopAfter);
        EXPECT_FALSE(state.lastToken);
    }
}

// The two failures differ in what they leave behind: a failed priming run leaves no predictor
// output, while a failed run for token 5 leaves the blank's output from priming. lastToken stays
// empty in both, because 5 was not fed successfully.
TEST_F(TdtDecoderV3Test, MissingDecoderOutputFailsAndKeepsTheLatestPublishedOutput) {
    struct Case {
        const char* name;
        int omittedFor;
        bool primed;
    };
    for (const Case& c : {Case{"while priming", kBlank, false}, Case{"after an emission", 5, true}}) {
        SCOPED_TRACE(c.name);
        state = TdtDecoderState::init(2);
        testing::DecoderBehaviour behaviour;
        behaviour.omitOutputForToken = c.omittedFor;
        decoderModel = testing::makeStandInDecoder(behaviour);
        JointScript script;
        script.on(1, kBlank, {token(5)});
        expectProcessingFailed([&] { run(script); }, "Invalid decoder output");
        EXPECT_FALSE(state.lastToken);
        EXPECT_FALSE(state.timeJump);
        if (c.primed) {
            ASSERT_TRUE(state.predictorOutput);
            EXPECT_EQ(state.predictorOutput->value(0), kBlank);
        } else {
            EXPECT_FALSE(state.predictorOutput);
        }
    }
}

// A negative override is refused, whereas a negative sum of jump and adjustment is floored at 0.
// In the last row the lengths promise 10 frames and the array holds 5, so blanks walk through
// frames 0 to 4 and the error names frame 5.
TEST_F(TdtDecoderV3Test, MalformedInputsFailWithTheirMessages) {
    struct Case {
        const char* name;
        ml::MultiArrayPtr encoder;
        int encoderSequenceLength;
        std::optional<int> override;
        ScriptedDecision decision;
        std::string message;
    };
    const auto fiveFrames = testing::makeFrameIndexedEncoderOutput(5, kHidden, false);
    const Case cases[] = {
        {"unknown duration class", nullptr, 20, std::nullopt, token(7, 7), "Duration bin index out of range: 7"},
        {"rank 2 encoder", ml::MultiArray::make({1, kHidden}, ml::DataType::float32), 20, std::nullopt, blank(),
         "Invalid encoder output shape: [1, 16]"},
        {"wrong width", testing::makeFrameIndexedEncoderOutput(20, 8, false), 20, std::nullopt, blank(),
         "Encoder hidden size mismatch: [1, 8, 20], expected 16"},
        {"negative start", nullptr, 20, -2, blank(), "Encoder frame index out of range: -2"},
        {"length beyond the array", fiveFrames, 10, std::nullopt, blank(), "Encoder frame index out of range: 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = TdtDecoderState::init(2);
        JointScript script;
        script.encoderHiddenSize = kHidden;
        script.fallback = c.decision;
        jointModel = testing::makeStandInJoint(script);
        DecodeArgs args;
        args.encoderSequenceLength = c.encoderSequenceLength;
        // Both lengths are set alike, because the loop takes the smaller and a shorter audio
        // length would hide the mismatch.
        args.actualAudioFrames = c.encoderSequenceLength;
        args.initialTimeIndexOverride = c.override;
        expectProcessingFailed([&] { decode(config, *decoderModel, *jointModel, state, args, c.encoder); },
                               c.message);
    }
}

TEST_F(TdtDecoderV3Test, StateCarriesIntoTheNextWindowWithoutPriming) {
    const auto hidden = state.hiddenState;
    const auto cell = state.cellState;
    hidden->setValue(0, 42);  // priming zeroes a fresh state first
    DecodeArgs first;
    first.frames = 10;
    const TdtHypothesis h1 = run(JointScript{}.on(2, kBlank, {token(5)}), first);
    EXPECT_EQ(decoderRuns(), 2.0);
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ(state.cellState, cell);
    EXPECT_EQ(state.cellState->value(0), 5.0);  // the stand-in keeps the last fed token there
    EXPECT_EQ(state.lastToken, 5);
    EXPECT_EQ(state.timeJump, 0);
    // The caller's state holds no predictor output here, while the returned copy has the one for
    // token 5. The next window therefore rebuilds it from lastToken.
    EXPECT_FALSE(state.predictorOutput);
    ASSERT_TRUE(h1.decoderState);
    EXPECT_EQ(h1.decoderState->hiddenState, hidden);
    EXPECT_EQ(h1.decoderState->lastToken, 5);
    ASSERT_TRUE(h1.decoderState->predictorOutput);
    EXPECT_EQ(h1.decoderState->predictorOutput->value(0), 5.0);
    // Drains the first window's calls, so that trace.front() below belongs to the second.
    tracedFrames();

    DecodeArgs second;
    second.frames = 10;
    // The carried jump is 0, and without an adjustment the start would be frame 25, past this
    // window's 10 frames. With 1 it is 0 + 1.
    second.contextFrameAdjustment = 1;
    run(JointScript{}, second);
    EXPECT_EQ(decoderRuns(), 3.0);  // one run to re-create the output for token 5, no priming
    const auto trace = testing::takeJointTrace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), (testing::JointCall{1, 5}));
}

TEST_F(TdtDecoderV3Test, CarriedPredictorOutputSkipsPriming) {
    // The 42 has to survive: priming would zero the counter first, and a decoder run would raise
    // it. Blanks throughout mean that no token is fed later either.
    state.hiddenState->setValue(0, 42);
    state.predictorOutput = decoderOutputFor(9);
    run(JointScript{});
    EXPECT_EQ(decoderRuns(), 42.0);
    EXPECT_EQ(testing::takeJointTrace().front(), (testing::JointCall{0, 9}));
}

TEST_F(TdtDecoderV3Test, StateWithoutArraysFailsAsAnAllocationError) {
    // A default-constructed state has no arrays, unlike one from init(). This surfaces as
    // ANEMemoryError, not as the processing failure that malformed inputs give.
    state = TdtDecoderState{};
    EXPECT_THROW(run(JointScript{}), ANEMemoryError);
}

// Decodes with both models written to disk and loaded back, so the script has to survive JSON. NaN
// is the awkward value: it must not come back as a usable probability, or the second confidence
// would not be 0.
TEST_F(TdtDecoderV3Test, StandInKindsLoadFromCompiledModelDirectories) {
    testing::registerStandInModelKinds();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("tessarine-standins-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                      "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    JointScript script;
    script.encoderHiddenSize = kHidden;
    script.on(3, kBlank, {token(5, 0)}).on(3, 5, {token(6, 2, std::nanf(""))});
    ml::writeCompiledModel(dir / "Decoder.mlmodelc", testing::standInDecoderDescription({}),
                           testing::DecoderBehaviour{}.toJson(), {});
    ml::writeCompiledModel(dir / "JointDecisionv3.mlmodelc", testing::standInJointDescription(kHidden),
                           script.toJson(), {});
    const auto loadedDecoder = ml::Model::load(dir / "Decoder.mlmodelc");
    const auto loadedJoint = ml::Model::load(dir / "JointDecisionv3.mlmodelc");
    const TdtHypothesis h = decode(config, *loadedDecoder, *loadedJoint, state, DecodeArgs{});
    std::filesystem::remove_all(dir);
    EXPECT_EQ(h.tokenIds, (std::vector<int>{5, 6}));
    EXPECT_EQ(h.timestamps, (std::vector<int>{3, 3}));
    EXPECT_EQ(h.tokenConfidences, (std::vector<float>{0.9f, 0.0f}));
}

}  // namespace
}  // namespace tessarine
