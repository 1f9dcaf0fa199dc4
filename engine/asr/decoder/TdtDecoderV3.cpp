/*
 * Turns one window of encoder frames into timed tokens by a greedy search. Each step joins the
 * prediction network's cached output with one encoder frame, picks a token and a duration, and
 * moves the time index on by that duration. A blank only moves time; another token is recorded and
 * fed back through the decoder model to refresh the cached output. The last window gets an extra
 * pass over its final frames. The network's memory and the overrun past the window go back into
 * the caller's state, so the windows of one recording must be decoded in order.
 */
#include "asr/decoder/TdtDecoderV3.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "asr/ASRError.h"
#include "asr/decoder/EncoderFrameView.h"
#include "asr/decoder/ReusableJointInputProvider.h"
#include "asr/decoder/TdtDurationMapping.h"
#include "asr/decoder/TokenLanguageFilter.h"
#include "shared/ANEMemoryUtils.h"
#include "shared/ASRConstants.h"

namespace tessarine {

namespace {

using Shape = std::vector<std::int64_t>;

/// Everything one call allocates up front, so the steps themselves allocate nothing.
struct CallBuffers {
    ml::MultiArrayPtr targets;
    ml::MultiArrayPtr targetLength;
    ml::MultiArrayPtr encoderStep;
    ml::MultiArrayPtr decoderStep;
    ml::MultiArrayPtr tokenId;
    ml::MultiArrayPtr tokenProb;
    ml::MultiArrayPtr duration;
    // Optional because the provider has no default constructor; allocateBuffers fills it once both
    // step arrays exist.
    std::optional<ReusableJointInputProvider> jointInputs;
    /// Two backings for the "decoder" output, used in turn: the latest output is
    /// cached and handed to the caller's state, so the next run must write the
    /// other one. Empty when the model does not declare a fixed float32 shape.
    std::array<ml::MultiArrayPtr, 2> decoderOutputs;
    std::size_t nextDecoderOutput = 0;

    const ml::MultiArrayPtr& takeDecoderOutputBacking() {
        const ml::MultiArrayPtr& backing = decoderOutputs[nextDecoderOutput];
        // Flips the index 0, 1, 0, 1, so the output of the previous run stays readable during the
        // next one.
        nextDecoderOutput ^= 1U;
        return backing;
    }
};

CallBuffers allocateBuffers(std::int64_t encoderHiddenSize, const ml::Model& decoderModel) {
    using ANEMemoryUtils::createAlignedArray;
    CallBuffers b;
    b.targets = createAlignedArray(Shape{1, 1}, ml::DataType::int32, true);
    b.targetLength = createAlignedArray(Shape{1}, ml::DataType::int32, true);
    // The decoder is fed one token per run, so the length is set to 1 here.
    b.targetLength->data<std::int32_t>()[0] = 1;
    b.encoderStep = createAlignedArray(Shape{1, encoderHiddenSize, 1}, ml::DataType::float32, true);
    b.decoderStep = createAlignedArray(Shape{1, ASRConstants::decoderHiddenSize, 1}, ml::DataType::float32, true);
    b.jointInputs.emplace(b.encoderStep, b.decoderStep);
    b.tokenId = createAlignedArray(Shape{1, 1, 1}, ml::DataType::int32, true);
    b.tokenProb = createAlignedArray(Shape{1, 1, 1}, ml::DataType::float32, true);
    b.duration = createAlignedArray(Shape{1, 1, 1}, ml::DataType::int32, true);

    const ml::FeatureDescription* declared = decoderModel.modelDescription().output("decoder");
    // A negative dimension counts as not fixed. The two backings then stay null, and null is what
    // is passed to the decoder run.
    const bool fixedShape = declared != nullptr && declared->type == ml::FeatureType::multiArray &&
                            declared->dataType == ml::DataType::float32 &&
                            std::all_of(declared->shape.begin(), declared->shape.end(),
                                        [](std::int64_t d) { return d >= 0; });
    if (fixedShape) {
        // Dense like the arrays the model would allocate itself.
        try {
            for (auto& backing : b.decoderOutputs) backing = ml::MultiArray::make(declared->shape, ml::DataType::float32);
        } catch (const std::bad_alloc&) {
            // Gives callers the same error type here as for a state without arrays.
            throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
        }
    }
    return b;
}

bool isPunctuation(int token) {
    const auto& p = ASRConstants::punctuationTokens;
    return std::find(p.begin(), p.end(), token) != p.end();
}

void throwIfCancelled(const std::stop_token& stopToken) {
    if (stopToken.stop_requested()) throw CancellationError();
}

/// One evaluated joint decision after clamping, script preference and duration mapping.
struct Step {
    int token = 0;
    float confidence = 0;
    std::int64_t duration = 0;
};

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const ml::MultiArrayPtr& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const ml::Model& decoderModel,
                                              const ml::Model& jointModel, TdtDecoderState& decoderState,
                                              int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                              std::optional<Language> language, const Vocabulary* vocabulary,
                                              std::optional<int> emitTokensAfterGlobalFrame,
                                              std::optional<int> initialTimeIndexOverride,
                                              std::stop_token stopToken) {
    const TdtConfig& tdt = config_.tdtConfig;
    const int blank = tdt.blankId;

    TdtHypothesis hypothesis;
    // Too short to decode: the hypothesis is empty and the caller's state stays as it was,
    // timeJump included.
    if (encoderSequenceLength < 2) {
        hypothesis.decoderState = decoderState;
        return hypothesis;
    }

    const EncoderFrameView frames(encoderOutput, encoderSequenceLength, config_.encoderHiddenSize);

    // Time indices are 64-bit so that a carried jump plus an adjustment cannot overflow.
    std::int64_t t = initialTimeIndexOverride.value_or(contextFrameAdjustment);
    // The carried jump counts only without a start override. A jump of 5 with adjustment -3 starts
    // at frame 2, and a jump of 2 with adjustment -5 is clamped to 0. When both are 0 the start is
    // standardOverlapFrames, not 0.
    if (!initialTimeIndexOverride && decoderState.timeJump) {
        if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
            t = ASRConstants::standardOverlapFrames;
        } else {
            t = std::max<std::int64_t>(0, std::int64_t{*decoderState.timeJump} + contextFrameAdjustment);
        }
    }

    // Frames beyond the real audio are not decoded by the main loop. `t` may run past the end,
    // while `f`, the frame actually read, is held at the last one.
    const std::int64_t effectiveFrames = std::min(actualAudioFrames, encoderSequenceLength);
    const std::int64_t lastFrame = effectiveFrames - 1;
    std::int64_t f = std::min(lastFrame, t);
    if (t >= effectiveFrames) {
        hypothesis.decoderState = decoderState;
        return hypothesis;
    }

    // A state whose arrays could not be allocated (see TdtDecoderState::make).
    if (!decoderState.hiddenState || !decoderState.cellState) {
        throw ANEMemoryError(ANEMemoryError::Kind::allocationFailed);
    }
    // Allocated after the early returns, so a window with nothing to decode costs no buffers.
    CallBuffers buffers = allocateBuffers(config_.encoderHiddenSize, decoderModel);
    float* encoderDest = buffers.encoderStep->data<float>();
    // Axis 1 of [1, hidden, 1] is the hidden axis. Its stride is read from the array because an
    // aligned array may be padded.
    const std::int64_t encoderDestStride = buffers.encoderStep->strides()[1];
    const bool needsTopK = language.has_value();
    inference_.prepareJointOutputs(jointModel, needsTopK);

    // Only a reservation: the main loop records at most maxTokensPerChunk tokens, and the final
    // pass at most maxSymbolsPerStep more. Limits of 150 and 10 reserve 160 on a last window. The
    // clamp keeps a negative limit from becoming a huge unsigned size.
    const std::size_t expectedTokens =
        static_cast<std::size_t>(std::clamp<std::int64_t>(tdt.maxTokensPerChunk, 0, 4096)) +
        (isLastChunk ? static_cast<std::size_t>(std::clamp<std::int64_t>(tdt.maxSymbolsPerStep, 0, 4096)) : 0U);
    hypothesis.tokenIds.reserve(expectedTokens);
    hypothesis.timestamps.reserve(expectedTokens);
    hypothesis.tokenDurations.reserve(expectedTokens);
    hypothesis.tokenConfidences.reserve(expectedTokens);

    // `work` follows the prediction network through the call; the caller's
    // record only learns each new output as it appears and everything else at the end.
    TdtDecoderState work = decoderState;
    // Saved now because publish overwrites the caller's field during the call; it is put back at
    // the end.
    const ml::MultiArrayPtr incomingPredictorOutput = decoderState.predictorOutput;

    auto runDecoder = [&](int token) -> ml::MultiArrayPtr {
        auto run = inference_.runDecoder(token, work, decoderModel, buffers.targets, buffers.targetLength,
                                         buffers.takeDecoderOutputBacking());
        ml::MultiArrayPtr output = run.output.multiArray("decoder");
        // Thrown before `work` is replaced, so `work` moves on only with a run that gave an
        // output.
        if (!output) throw ASRError::processingFailed("Invalid decoder output");
        work = std::move(run.state);
        return output;
    };
    // Must follow runDecoder, which replaces `work` as a whole.
    auto publish = [&](const ml::MultiArrayPtr& output) {
        decoderState.predictorOutput = output;
        work.predictorOutput = output;
    };

    TdtJointDecision decision;
    auto evaluate = [&](std::int64_t frame, bool preferScript) -> Step {
        inference_.runJointPrepared(frames, frame, jointModel, encoderDest, encoderDestStride, *buffers.jointInputs,
                                    buffers.tokenId, buffers.tokenProb, buffers.duration, needsTopK, decision);
        Step step{decision.token, confidenceFromProbability(decision.probability), 0};
        if (preferScript) {
            TokenLanguageFilter::preferScript(step.token, step.confidence, decision, blank, language, vocabulary);
        }
        step.duration = TdtDurationMapping::mapDurationBin(decision.durationBin, tdt.durationBins);
        return step;
    };

    float score = 0;
    auto record = [&](const Step& step, std::int64_t globalFrame, std::int64_t duration) {
        // Gates recording and score only: the token is still fed to the network, so later tokens
        // keep their context. With a threshold of 100, a token at global frame 99 is left out and
        // one at 100 is kept.
        if (emitTokensAfterGlobalFrame && globalFrame < *emitTokensAfterGlobalFrame) return;
        hypothesis.tokenIds.push_back(step.token);
        hypothesis.timestamps.push_back(static_cast<int>(globalFrame));
        hypothesis.tokenConfidences.push_back(step.confidence);
        hypothesis.tokenDurations.push_back(static_cast<int>(duration));
        score += step.confidence;
    };

    // Priming: a fresh state has never seen a token, so the network starts from
    // zero and the blank.
    ml::MultiArrayPtr cached;
    if (!decoderState.predictorOutput && !decoderState.lastToken) {
        // `work` shares its arrays with the caller's record, so this clears the caller's memory as
        // well.
        zeroElements(*work.hiddenState);
        zeroElements(*work.cellState);
        cached = runDecoder(blank);
        publish(cached);
    } else {
        // May be null when only lastToken was carried over; the loop then runs the decoder on that
        // token to get an output.
        cached = incomingPredictorOutput;
    }

    std::int64_t emitted = 0;
    std::int64_t symbolsAtFrame = 0;
    // -1 stands for no emission yet.
    std::int64_t lastEmissionFrame = -1;
    int fedToken = decoderState.lastToken.value_or(blank);
    std::optional<int> lastFedToken;
    // The last non-blank token decided, fed or not (the one at the token limit is not).
    std::optional<int> lastDecidedToken;

    auto emit = [&](int token) {
        // Runs first because it replaces `work`; a lastToken set before it could be lost.
        cached = runDecoder(token);
        publish(cached);
        fedToken = token;
        lastFedToken = token;
        lastDecidedToken = token;
        work.lastToken = token;
    };

    while (t < effectiveFrames) {
        throwIfCancelled(stopToken);
        if (!cached) cached = runDecoder(fedToken);
        // Fills "decoder_step", which stays valid until the next token is fed.
        TdtModelInference::normalizeDecoderProjection(*cached, buffers.decoderStep);

        Step step = evaluate(f, true);
        std::int64_t duration = step.duration;
        if (step.token == blank) {
            // A blank of duration 0 would leave `t` on the same frame for good; at t = 10 it moves
            // to 11.
            duration = std::max<std::int64_t>(duration, 1);
        } else if (duration == 0 && t == lastEmissionFrame && symbolsAtFrame > 0) {
            // A second zero-duration emission on one frame is pushed on.
            duration = 1;
        }
        std::int64_t next = t + duration;
        f = std::min(lastFrame, next);
        // A token whose duration reaches past the end is not recorded here. With 100 frames, t =
        // 98 and duration 4 give next = 102, and the loop stops with an overrun of 2.
        if (next >= effectiveFrames) {
            t = next;
            break;
        }

        // Blanks only re-evaluate the joint: "decoder_step" is unchanged.
        bool pastEnd = false;
        // Leaves with `step` holding a non-blank token, `t` the frame it was found on and `next`
        // the frame after its duration. A blank of 3 at t = 10 leads to frame 13; a token of
        // duration 2 there is timed at 13, with next = 15. The zero-duration push is not needed
        // here, since the blank has just moved `t`.
        while (step.token == blank) {
            t = next;
            throwIfCancelled(stopToken);
            step = evaluate(f, true);
            const std::int64_t d = step.token == blank ? std::max<std::int64_t>(step.duration, 1) : step.duration;
            next = t + d;
            f = std::min(lastFrame, next);
            if (next >= effectiveFrames) {
                t = next;
                pastEnd = true;
                break;
            }
            duration = d;
        }
        if (pastEnd) break;

        // Tokens held back by the emission threshold count too. With a limit of 3, the fourth
        // token ends the loop without being recorded or fed.
        if (++emitted > tdt.maxTokensPerChunk) {
            lastDecidedToken = step.token;
            t = next;
            break;
        }
        record(step, t + globalFrameOffset, duration);
        emit(step.token);

        bool forceAdvance = false;
        // Counts tokens on one frame. With a limit of 2, a first token at frame 7 sets the count
        // to 1. A second of duration 0 is pushed to next = 8, reaches the limit and is forced on
        // to 9. A limit of 1 or less forces the move after the first token.
        if (t == lastEmissionFrame) {
            forceAdvance = ++symbolsAtFrame >= tdt.maxSymbolsPerStep;
        } else if (tdt.maxSymbolsPerStep <= 1) {
            forceAdvance = true;
        } else {
            symbolsAtFrame = 1;
            lastEmissionFrame = t;
        }
        if (forceAdvance) {
            symbolsAtFrame = 0;
            lastEmissionFrame = -1;
            // The clamp keeps the forced step inside the window.
            next = std::min(lastFrame, next + 1);
            f = next;
        }
        t = next;
    }

    // End of audio: tokens the duration jumps carried past the last frame are
    // looked for again on the last frames with the network's latest output.
    if (isLastChunk && tdt.maxSymbolsPerStep >= 1 && tdt.consecutiveBlankLimit >= 1) {
        std::int64_t ft = t;
        const std::int64_t lastViewFrame = frames.count() - 1;
        int blanks = 0;
        for (std::int64_t i = 0;;) {
            throwIfCancelled(stopToken);
            if (!cached) cached = runDecoder(fedToken);
            TdtModelInference::normalizeDecoderProjection(*cached, buffers.decoderStep);
            // Takes turns between the running position, the last audio frame and the one before
            // it, all clamped to the view so that copyFrame accepts them. With 100 frames in both
            // and ft = 102, they are 99, 99 and 98.
            const std::array<std::int64_t, 3> candidates{
                std::min(lastViewFrame, ft), std::min(lastViewFrame, lastFrame),
                std::min(lastViewFrame, std::max<std::int64_t>(0, effectiveFrames - 2))};
            const Step step = evaluate(candidates[static_cast<std::size_t>(i % 3)], false);
            if (step.token == blank) {
                ++blanks;
            } else {
                // The time comes from `ft`, held at the last frame, not from the candidate frame
                // that was read.
                record(step, globalFrameOffset + std::min(lastFrame, ft), step.duration);
                emit(step.token);
                blanks = 0;
            }
            // Moves at least one frame, even for a zero duration, and stops at effectiveFrames.
            ft = std::min(effectiveFrames, ft + std::max<std::int64_t>(step.duration, 1));
            ++i;
            // Ends after maxSymbolsPerStep evaluations or enough blanks in a row; a token in
            // between starts the blank count again.
            if (i >= tdt.maxSymbolsPerStep || blanks >= tdt.consecutiveBlankLimit) break;
        }
        cached.reset();
    }

    decoderState.hiddenState = work.hiddenState;
    decoderState.cellState = work.cellState;
    // When no token was fed, the earlier lastToken stays, and the next window continues from it.
    if (lastFedToken) decoderState.lastToken = lastFedToken;
    // The cached output is not carried across calls, and never after sentence punctuation.
    decoderState.predictorOutput = incomingPredictorOutput;
    if (decoderState.lastToken && isPunctuation(*decoderState.lastToken)) decoderState.predictorOutput = nullptr;
    if (isLastChunk) {
        decoderState.timeJump.reset();
    } else {
        // An end at t = 102 of 100 frames carries 2 into the next window. The value is negative
        // when the token limit stopped the loop early.
        decoderState.timeJump = static_cast<int>(t - effectiveFrames);
    }

    hypothesis.score = score;
    // `work` still has any output published during this call, which the caller's record has just
    // given up.
    hypothesis.decoderState = std::move(work);
    // Can differ from the state's lastToken, as a token stopped by the limit was never fed; none
    // when this window decided no token.
    hypothesis.lastToken = lastDecidedToken;
    return hypothesis;
}

}  // namespace tessarine
