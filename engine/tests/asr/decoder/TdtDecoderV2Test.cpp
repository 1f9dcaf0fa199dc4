/*
 * Checks the decoder variant that works with 1024 as its blank id, whatever blank the given
 * configuration names. One test inspects the configuration it ends up with, the other decodes a
 * scripted window to show that the changed blank reaches the decoding loop.
 */
#include "asr/decoder/TdtDecoderV2.h"

#include <gtest/gtest.h>

#include "DecoderTestSupport.h"

namespace tessarine {
namespace {

using namespace decodertest;

TEST(TdtDecoderV2Test, ForcesBlank1024AndClampsConcurrencyOnlyWhenChanging) {
    struct Case {
        int blankId;
        int concurrency;
        int expectedConcurrency;
    };
    // The fields are public, so a configuration can bypass the constructor's clamp.
    for (const Case& c : {Case{8192, 0, 1}, Case{8192, 6, 6}, Case{1024, 0, 0}}) {
        ASRConfig config;
        config.tdtConfig.blankId = c.blankId;
        config.parallelChunkConcurrency = c.concurrency;
        const TdtDecoderV2 decoder(config);
        EXPECT_EQ(decoder.config().tdtConfig.blankId, 1024);
        EXPECT_EQ(decoder.config().parallelChunkConcurrency, c.expectedConcurrency) << c.blankId << "/" << c.concurrency;
        EXPECT_EQ(decoder.config().tdtConfig.durationBins, config.tdtConfig.durationBins);
    }
}

TEST(TdtDecoderV2Test, DecodesWith1024AsTheBlank) {
    ASRConfig config;
    config.encoderHiddenSize = kHidden;
    testing::JointScript script;
    script.encoderHiddenSize = kHidden;
    // The fallback is written out because blank() would use 8192, which this decoder emits as a
    // normal token.
    script.fallback = ScriptedDecision{1024, 0.9f, 1};
    script.on(3, std::nullopt, {token(8192)}).on(5, std::nullopt, {token(7, 2)});
    const auto decoderModel = testing::makeStandInDecoder();
    const auto jointModel = testing::makeStandInJoint(script);
    TdtDecoderState state = TdtDecoderState::init(2);
    TdtDecoderV2 decoder(config);
    const TdtHypothesis h =
        decoder.decodeWithTimings(testing::makeFrameIndexedEncoderOutput(10, kHidden, false), 10, 10, *decoderModel,
                                  *jointModel, state, 0, false, 40, std::stop_token{});
    EXPECT_EQ(h.tokenIds, (std::vector<int>{8192, 7}));
    // Timestamps are the frame plus the offset of 40, giving 43 and 45. Token 7 has duration 2 and
    // moves from frame 5 to 7, then blanks step to 10. That is exactly the window's end, so no
    // time is carried over.
    EXPECT_EQ(h.timestamps, (std::vector<int>{43, 45}));
    EXPECT_EQ(state.lastToken, 7);
    EXPECT_EQ(state.timeJump, 0);
}

}  // namespace
}  // namespace tessarine
