// Dictations recognised while they are recorded, with the bundled demo model on
// real speech (the long recording of models/testset): fed block by block as the
// microphone delivers them, cut across the long-audio window borders, with and
// without silence before the speech, the text and every token's timing equal
// what recognising the finished recording gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "asr/AsrManager.h"
#include "asr/DictationStream.h"
#include "audio/AudioConverter.h"
#include "audio/SpeechStart.h"
#include "store/AsrModels.h"

namespace {

namespace fs = std::filesystem;
using namespace tessarine;

const fs::path kModels = fs::path(PROJECT_SOURCE_DIR) / "models" / "corvel-tdt-0.6b-v3";
const fs::path kLongRecording = fs::path(PROJECT_SOURCE_DIR) / "models" / "testset" / "long.wav";

class DictationStreamDemoModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(kModels / "corvel_vocab.json")) return;
        models_ = new AsrModels(AsrModels::loadFromFolder(kModels));
        speech_ = new std::vector<float>(AudioConverter().resampleAudioFile(kLongRecording));
    }
    static void TearDownTestSuite() {
        delete models_;
        delete speech_;
        models_ = nullptr;
        speech_ = nullptr;
    }
    void SetUp() override {
        if (!models_) GTEST_SKIP() << "no demo model in " << kModels << " (tools/train makes it)";
    }

    /// What the application did with a finished recording before it recognised
    /// while recording: trim the silence, recognise the rest.
    static ASRResult afterTheEnd(AsrManager& manager, const VoiceActivityDetector& detector,
                                 std::span<const float> recording) {
        const std::optional<SampleRange> speech = speechBounds(detector, recording);
        EXPECT_TRUE(speech);
        TdtDecoderState state = TdtDecoderState::make(2);
        return manager.transcribe(recording.subspan(speech->begin, speech->size()), state);
    }

    static inline AsrModels* models_ = nullptr;
    static inline std::vector<float>* speech_ = nullptr;
};

TEST_F(DictationStreamDemoModel, TextWhileRecordingEqualsTextAfterTheEnd) {
    struct Case {
        const char* name;
        std::size_t silenceBefore;
        std::size_t spoken;  // samples of the long recording
    };
    // Window borders of the long-audio path, counted from the start of the
    // speech: one window ends at 240000; chunks of 238080 every 206080.
    const Case cases[] = {
        {"one window", 0, 200000},
        {"just past one window", 0, 240001},
        {"into the second chunk", 0, 300000},
        {"second chunk reaching the end", 0, 444160},
        {"just past the second chunk", 0, 444161},
        {"third chunk complete", 0, 652000},
        {"the whole recording", 0, speech_->size()},
        {"after three seconds of silence", 48000, 500000},
    };
    AsrManager manager(ASRConfig::defaults(), *models_);
    const VoiceActivityDetector detector;
    for (const Case& c : cases) {
        std::vector<float> recording(c.silenceBefore, 0.0f);
        recording.insert(recording.end(), speech_->begin(), speech_->begin() + static_cast<std::ptrdiff_t>(c.spoken));

        DictationStream stream(manager.config(), *models_, detector);
        for (std::size_t at = 0; at < recording.size(); at += 320) {
            stream.append(std::span(recording).subspan(at, std::min<std::size_t>(320, recording.size() - at)));
            // Faster than real time: give the background the moment a microphone
            // would to find where the speech starts.
            if (at == c.silenceBefore + 16000) {
                while (!stream.speechStart()) std::this_thread::yield();
            }
        }
        const std::optional<SampleRange> speech = stream.speechIn(recording);
        ASSERT_TRUE(speech) << c.name;
        TdtDecoderState state = TdtDecoderState::make(2);
        const ASRResult streamed =
            stream.recognise(manager, std::span(recording).subspan(speech->begin, speech->size()), state);
        const ASRResult whole = afterTheEnd(manager, detector, recording);

        EXPECT_FALSE(streamed.text.empty()) << c.name;
        EXPECT_EQ(streamed.text, whole.text) << c.name;
        ASSERT_TRUE(streamed.tokenTimings && whole.tokenTimings) << c.name;
        EXPECT_EQ(*streamed.tokenTimings, *whole.tokenTimings) << c.name;
        // The silence before the speech is not recognised, and the windows
        // that were complete before the end were recognised while recording.
        EXPECT_GE(speech->begin + 16000, c.silenceBefore) << c.name;
        if (c.silenceBefore > 0) {
            EXPECT_GT(speech->begin, c.silenceBefore / 2) << c.name;
        }
        if (speech->size() > 300000) {
            EXPECT_GE(stream.chunks().startedChunkCount(), 1u) << c.name;
        }
        std::printf("%s: %zu windows decoded while recording\n", c.name, stream.chunks().startedChunkCount());
    }
}

}  // namespace
