#include "asr/AsrManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "PipelineTestSupport.h"
#include "asr/ASRError.h"
#include "runtime/ModelError.h"
#include "shared/MLArrayCache.h"

namespace tessarine {
namespace {

using namespace pipelinetest;
using testing::resetFrontEndProbe;

// Samples in one model window: 15 s at 16 kHz, or 187.5 frames of 1280 samples. Since that is not
// a whole number of frames, rounding up to a frame can overshoot the window.
constexpr std::int64_t kWindow = 240000;

// Counts the pooled arrays that have the shape and type of a preprocessor window. The cache is
// shared by the whole process, so tests of failing calls compare with an earlier count instead of
// expecting a fixed number.
std::size_t pooledWindows() {
    const std::vector<std::int64_t> shape{1, kWindow};
    return sharedMLArrayCache().pooledCount(shape, ml::DataType::float32);
}

/// Coded audio of `samples` samples with `codes` at the given frames.
std::vector<float> audioWith(std::size_t samples, const std::vector<std::pair<int, int>>& frameCodes,
                             std::vector<int>* codesOut = nullptr) {
    // Rounds up so that a partial last frame gets a code too: 4800 samples give 4 frames, or 5120
    // samples, which the resize below cuts back to 4800. Frame numbers are not range-checked, so
    // callers must stay below this count.
    std::vector<int> codes((samples + 1279) / 1280, 0);
    for (const auto& [frame, code] : frameCodes) codes[static_cast<std::size_t>(frame)] = code;
    std::vector<float> audio = testing::makeCodedAudio(codes);
    audio.resize(samples);
    if (codesOut) *codesOut = codes;
    return audio;
}

// The leading :: is needed because tessarine has a testing namespace of its own, which would hide
// GoogleTest's here.
class AsrManagerTest : public ::testing::Test {
protected:
    void SetUp() override { resetFrontEndProbe(); }

    ASRResult transcribe(AsrManager& manager, std::span<const float> samples, std::stop_token stop = {}) {
        // A new state per call keeps one transcript from influencing the next, and its layer count
        // has to follow the loaded model.
        TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
        return manager.transcribe(samples, state, std::nullopt, stop);
    }
};

// Pins both sides of the limit: 4799 samples are refused and 4800, exactly 0.3 s, are transcribed.
TEST_F(AsrManagerTest, AcceptsAudioFrom4800Samples) {
    const auto manager = makeManager();
    expectASRError([&] { transcribe(*manager, std::vector<float>(4799, 0.0f)); }, ASRError::Kind::invalidAudioData,
                   "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    const ASRResult result = transcribe(*manager, audioWith(4800, {{1, 6}}));
    EXPECT_EQ(result.text, "six");
    EXPECT_DOUBLE_EQ(result.duration, 0.3);
}

// The valid length is rounded up to whole 1280-sample frames only if the result still fits. 16000
// becomes 13 * 1280 = 16640 and 239359 becomes 187 * 1280 = 239360, but 239361 would need 188
// frames, or 240640 samples, and so keeps its own length. The window handed over has 240000
// samples in every case.
TEST_F(AsrManagerTest, ShortAudioIsFrameAlignedWhenTheAlignedLengthFitsTheWindow) {
    const auto manager = makeManager();
    const std::pair<std::size_t, std::int64_t> cases[] = {
        {16000, 16640}, {239359, 239360}, {239361, 239361}, {239500, 239500}, {240000, 240000}};
    for (const auto& [count, validLength] : cases) {
        resetFrontEndProbe();
        transcribe(*manager, audioWith(count, {}));
        EXPECT_EQ(testing::preprocessorAudioLengths(), std::vector<std::int64_t>{validLength}) << count;
        EXPECT_EQ(testing::preprocessorWindowSamples(), std::vector<std::int64_t>{kWindow}) << count;
    }
}

TEST_F(AsrManagerTest, DecodesEveryFrameOfTheAudioAndNoMore) {
    const auto manager = makeManager();
    // 1 s: 13 frames, the last one only half audio.
    const ASRResult second = transcribe(*manager, audioWith(16000, {{3, 5}, {12, 7}}));
    EXPECT_EQ(second.text, "five seven");
    EXPECT_DOUBLE_EQ(second.duration, 1.0);
    ASSERT_EQ(second.tokenTimings->size(), 2U);
    EXPECT_DOUBLE_EQ(second.tokenTimings->at(0).startTime, 3 * 0.08);
    EXPECT_DOUBLE_EQ(second.tokenTimings->at(1).startTime, 12 * 0.08);
    EXPECT_FLOAT_EQ(second.confidence, 0.9f);

    // 239500 samples: 188 frames, the last holding 140 samples.
    const ASRResult full = transcribe(*manager, audioWith(239500, {{100, 4}, {187, 9}}));
    EXPECT_EQ(full.text, "four nine");
    EXPECT_DOUBLE_EQ(full.tokenTimings->back().startTime, 187 * 0.08);

    // An explicit frame count limits decoding even though the encoder reports more.
    const std::vector<float> audio = audioWith(kWindow, {{2, 1}, {6, 2}});
    TdtDecoderState state = TdtDecoderState::make(2);
    // The audio fills the window, but 16000 is given as its length, hence 13 encoder frames, and 5
    // as the number of frames to decode. Code 1 at frame 2 is found and code 2 at frame 6 is not.
    // The 100 is added to timestamps: 100 + 2 = 102.
    const WindowResult window = manager->executeMLInferenceWithTimings(audio, 16000, 5, state, 0, true, 100,
                                                                        std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(window.encoderSequenceLength, 13);
    EXPECT_EQ(window.hypothesis.tokenIds, std::vector<int>{1});
    EXPECT_EQ(window.hypothesis.timestamps, std::vector<int>{102});
}

TEST_F(AsrManagerTest, OneWindowUpTo240000SamplesLongerAudioIsChunkedWithProgress) {
    const auto manager = makeManager();
    // Exactly 240000 samples still go through the preprocessor once; one sample more switches to
    // chunks.
    transcribe(*manager, audioWith(240000, {}));
    EXPECT_EQ(testing::preprocessorAudioLengths().size(), 1U);

    resetFrontEndProbe();
    std::vector<int> codes;
    const std::vector<float> audio = codedSamples(240001, &codes);
    // Obtained before the transcription starts, so that the initial 0.0 is among the values read
    // later.
    const std::shared_ptr<ProgressStream> stream = manager->transcriptionProgressStream();
    const ASRResult result = transcribe(*manager, audio);
    // The two chunks overlap, so equal text also shows that words in the shared part are neither
    // lost nor repeated.
    EXPECT_EQ(result.text, testing::wordsOf(codes));
    EXPECT_DOUBLE_EQ(result.duration, 240001.0 / 16000);
    std::vector<std::int64_t> lengths = testing::preprocessorAudioLengths();
    // Sorted so that the check does not depend on which chunk reached the preprocessor first.
    std::sort(lengths.begin(), lengths.end());
    // The first chunk holds 186 frames (238080 samples) and the second starts at frame 160 (sample
    // 204800), leaving 35201 samples for it. The overlap is thus 26 frames, or 33280 samples.
    EXPECT_EQ(lengths, (std::vector<std::int64_t>{240001 - 204800, 238080}));
    const StreamContents progress = drain(*stream);
    // The middle value is the end of the first chunk as a share of the audio, about 0.992.
    EXPECT_EQ(progress.values, (std::vector<double>{0.0, 238080.0 / 240001.0, 1.0}));
    EXPECT_FALSE(progress.error);
}

// Walks one manager through its life: unloaded, loaded, cleaned up. Calls before loading and after
// cleanup fail with the same error, and the info log must hold the three messages of loading and
// cleanup and nothing from the refused calls.
TEST_F(AsrManagerTest, IsNotInitializedBeforeLoadingAndAfterCleanup) {
    LogRecorder log;
    AsrManager manager;
    manager.waitForBackgroundTasks();
    const std::vector<float> audio = audioWith(16000, {{2, 3}});
    const std::string notInitialized = "AsrManager not initialized. Call initialize() first.";
    expectASRError([&] { transcribe(manager, audio); }, ASRError::Kind::notInitialized, notInitialized);

    manager.loadModels(testing::makeStandInModels());
    EXPECT_EQ(transcribe(manager, audio).text, "three");
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectASRError([&] { transcribe(manager, audio); }, ASRError::Kind::notInitialized, notInitialized);
    // The vocabulary stays.
    EXPECT_EQ(manager.convertTokensToText(std::vector<int>{1, 2}), "one two");
    // Background work is waited for before the count is read, so it cannot change the pool in
    // between. After cleanup no window arrays may remain pooled.
    manager.waitForBackgroundTasks();
    EXPECT_EQ(pooledWindows(), 0U);

    EXPECT_EQ(log.messages(AppLogger::Level::info),
              (std::vector<std::string>{"ASR: Loading AsrManager with provided models",
                                        "ASR: AsrManager loaded successfully with provided models",
                                        "ASR: AsrManager resources cleaned up"}));
    // Models given at construction are adopted silently.
    AsrManager adopted(ASRConfig::defaults(), testing::makeStandInModels());
    EXPECT_TRUE(adopted.isAvailable());
    // Still the three earlier messages: constructing with models adds none.
    EXPECT_EQ(log.messages(AppLogger::Level::info).size(), 3U);
}

TEST_F(AsrManagerTest, AvailabilityNeedsTheModelsOfTheVersion) {
    struct Case {
        AsrModelVersion version;
        const char* missing;
        bool available;
    };
    const Case cases[] = {
        {AsrModelVersion::v3, "", true},          {AsrModelVersion::v3, "encoder", false},
        {AsrModelVersion::v3, "joint", false},    {AsrModelVersion::v3, "decoder", false},
        {AsrModelVersion::v3, "preprocessor", false}, {AsrModelVersion::tdtCtc110m, "", true},
        {AsrModelVersion::tdtCtc110m, "preprocessor", false}, {AsrModelVersion::v2, "encoder", false},
    };
    for (const Case& c : cases) {
        AsrModels models = testing::makeStandInModels(c.version);
        // Made a std::string so that the comparisons below look at the text and not at pointers.
        // An empty name removes nothing.
        const std::string missing = c.missing;
        if (missing == "encoder") models.encoder.reset();
        if (missing == "joint") models.joint.reset();
        if (missing == "decoder") models.decoder.reset();
        if (missing == "preprocessor") models.preprocessor.reset();
        // The model is taken out before the manager is built, so availability is judged on an
        // incomplete set from the start.
        AsrManager manager(ASRConfig::defaults(), models);
        EXPECT_EQ(manager.isAvailable(), c.available) << c.version.caseName() << " without " << missing;
    }
    EXPECT_FALSE(AsrManager().isAvailable());
}

// The language hint never changes the text here, only the debug log. v2 and tdtCtc110m report that
// filtering needs the v3 joint decoder, tdtJa has a message of its own, and v3 must log nothing,
// so its expected list stays empty.
TEST_F(AsrManagerTest, DecoderFollowsTheModelVersion) {
    const std::vector<float> audio = audioWith(32000, {{4, 2}, {9, 11}});
    for (AsrModelVersion version : {AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtCtc110m,
                                    AsrModelVersion::tdtJa}) {
        // Created anew for each version, since the check compares the complete list of debug
        // messages.
        LogRecorder log;
        const auto manager = makeManager(ASRConfig::defaults(), version);
        EXPECT_EQ(manager->decoderLayerCount(), version == AsrModelVersion::tdtCtc110m ? 1 : 2);
        TdtDecoderState state = TdtDecoderState::make(manager->decoderLayerCount());
        EXPECT_EQ(manager->transcribe(audio, state, Language::german).text, "two eleven") << version.caseName();
        const std::vector<std::string> debug = log.messages(AppLogger::Level::debug);
        std::vector<std::string> expected;
        if (version == AsrModelVersion::v2 || version == AsrModelVersion::tdtCtc110m) {
            expected = {"ASR: Ignoring `language` hint: script filtering requires the v3 joint decoder; loaded model is " +
                        std::string(version.caseName()) + "."};
        } else if (version == AsrModelVersion::tdtJa) {
            expected = {"ASR: Ignoring `language` hint for tdtJa: TokenLanguageFilter currently supports Latin/Cyrillic "
                        "only; Japanese output is always kept."};
        }
        EXPECT_EQ(debug, expected) << version.caseName();
    }
    // A CTC-only model is refused when transcribe is called, not when the manager is made.
    const auto ctc = makeManager(ASRConfig::defaults(), AsrModelVersion::ctcZhCn);
    expectASRError([&] { transcribe(*ctc, audio); }, ASRError::Kind::processingFailed,
                   "ASR processing failed: CTC-only model .ctcZhCn does not support TDT decoding. Use CtcZhCnManager "
                   "instead.");
}

// An encoder input is looked up in the preprocessor's output first and then among the inputs the
// preprocessor was given. audio_length exists only in the second place and still resolves.
// speaker_id is in neither, and the error lists the names from both.
TEST_F(AsrManagerTest, EncoderInputsComeFromThePreprocessorOutputThenItsInput) {
    const std::vector<float> audio = audioWith(16000, {{5, 8}});
    testing::FrontEndOptions fallback;
    fallback.extraEncoderInputs = {"audio_length"};
    EXPECT_EQ(transcribe(*makeManager(ASRConfig::defaults(), AsrModelVersion::v3, fallback), audio).text, "eight");

    testing::FrontEndOptions missing;
    missing.extraEncoderInputs = {"speaker_id"};
    const auto manager = makeManager(ASRConfig::defaults(), AsrModelVersion::v3, missing);
    // Read once the manager exists, so that a difference afterwards can only come from the failing
    // call. An equal count means that the window array went back to the pool despite the
    // exception.
    const std::size_t pooled = pooledWindows();
    expectASRError([&] { transcribe(*manager, audio); }, ASRError::Kind::processingFailed,
                   "ASR processing failed: Missing required encoder input: speaker_id. Available inputs: codes, "
                   "codes_length, fallback inputs: audio_length, audio_signal");
    EXPECT_EQ(pooledWindows(), pooled);
}

TEST_F(AsrManagerTest, StageOutputMustHoldTheEncoderFeatures) {
    const std::vector<float> audio = audioWith(16000, {});
    for (const AsrModelVersion version : {AsrModelVersion::v3, AsrModelVersion::tdtCtc110m}) {
        for (const bool omitLength : {false, true}) {
            testing::FrontEndOptions options;
            // Exactly one of the two outputs is left out in each round, which ties each error
            // message to its own missing output.
            options.omitEncoder = !omitLength;
            options.omitEncoderLength = omitLength;
            const auto manager = makeManager(ASRConfig::defaults(), version, options);
            const std::size_t pooled = pooledWindows();
            expectASRError([&] { transcribe(*manager, audio); }, ASRError::Kind::processingFailed,
                           omitLength ? "ASR processing failed: Invalid encoder output length"
                                      : "ASR processing failed: Invalid encoder output");
            EXPECT_EQ(pooledWindows(), pooled);
        }
    }
}

TEST_F(AsrManagerTest, CancelledCallFailsBeforeThePreprocessorAndKeepsTheCacheBalanced) {
    const auto manager = makeManager();
    const std::size_t pooled = pooledWindows();
    std::stop_source cancel;
    cancel.request_stop();
    // One length for each path: 16000 samples fit a single window, 600000 (37.5 s) have to be
    // chunked.
    for (const std::size_t count : {16000UL, 600000UL}) {
        EXPECT_THROW(transcribe(*manager, audioWith(count, {}), cancel.get_token()), CancellationError) << count;
    }
    // The stop was requested before the calls, so not even the first preprocessor run may have
    // happened.
    EXPECT_TRUE(testing::preprocessorAudioLengths().empty());
    EXPECT_EQ(pooledWindows(), pooled);
    // The manager stays usable.
    EXPECT_EQ(transcribe(*manager, audioWith(16000, {{1, 1}})).text, "one");
    EXPECT_EQ(pooledWindows(), pooled);
}

TEST_F(AsrManagerTest, ConvertsBuffersOfOtherFormats) {
    const auto manager = makeManager();
    std::vector<int> codes;
    const std::vector<float> audio16k = codedSamples(48000, &codes);
    TdtDecoderState state = TdtDecoderState::make(2);
    const PcmBuffer direct = *PcmBuffer::fromInterleavedFloats(AudioFormat::monoFloat(16000), audio16k);
    EXPECT_EQ(manager->transcribe(direct, state).text, testing::wordsOf(codes));

    std::vector<float> audio48k = testing::makeCodedAudio(codes, 48000);
    // Three samples at 48 kHz for each one at 16 kHz, so both buffers last exactly 3 s and must
    // give the same words.
    audio48k.resize(3 * audio16k.size());
    const PcmBuffer stereo =
        *PcmBuffer::fromInterleavedFloats({48000, 2, SampleType::int16, true}, testing::interleaved(audio48k, 2));
    // The decoder state was changed by the first transcription; starting over keeps the second
    // result independent of it.
    state = TdtDecoderState::make(2);
    const ASRResult result = manager->transcribe(stereo, state);
    EXPECT_EQ(result.text, testing::wordsOf(codes));
    EXPECT_DOUBLE_EQ(result.duration, 3.0);
}

// Four threads share one manager, but each has its own audio and, through the helper, its own
// decoder state. Thread t encodes t + 1 and t + 5, so thread 0 must read "one five"; mixed-up
// results would show as wrong pairs.
TEST_F(AsrManagerTest, ConcurrentCallsEachGetTheirOwnText) {
    const auto manager = makeManager();
    std::vector<std::string> texts(4);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while threads run. Each
        // thread writes only its own element of texts, so no lock is needed.
        threads.emplace_back([&, t] {
            texts[static_cast<std::size_t>(t)] = transcribe(*manager, audioWith(32000, {{3, t + 1}, {8, t + 5}})).text;
        });
    }
    // Destroying a jthread joins it, so all texts are complete before they are compared.
    threads.clear();
    EXPECT_EQ(texts, (std::vector<std::string>{"one five", "two six", "three seven", "four eight"}));
}

}  // namespace
}  // namespace tessarine
