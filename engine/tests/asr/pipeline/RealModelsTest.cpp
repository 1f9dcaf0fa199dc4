// The recognition pipeline over the engine's real network kinds (small models
// with random weights, loaded through the model store), so the features the
// pipeline passes between the stages are the ones the real networks take.
#include <gtest/gtest.h>

#include <fstream>

#include "PipelineTestSupport.h"
#include "store/AsrModels.h"
#include "testing/RandomModels.h"
#include "testing/TestEnvironment.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace pipelinetest;
using namespace ml::testing;

constexpr int kVocabulary = 20;

class RealModelsTest : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share one set of networks. The sizes have to agree
    // from stage to stage: 16 mel bands from preprocessor to encoder, 1024 values from encoder to
    // joint, 640 from decoder to joint, and blank id 8192 in both decoder and joint.
    static void SetUpTestSuite() {
        folder_ = new testing::TempDir();
        const fs::path set = folder_->path() / "corvel-tdt-0.6b-v3";
        writeRandomPreprocessor(set / "Preprocessor.mlmodelc", 16);
        writeRandomEncoder(set / "Encoder.mlmodelc",
                           EncoderSize{.nMels = 16, .channels = 8, .dModel = 32, .layers = 1, .heads = 4, .ffn = 64,
                                       .kernel = 5, .outputDim = 1024});
        writeRandomDecoder(set / "Decoder.mlmodelc", DecoderSize{.vocab = kVocabulary, .blankId = 8192, .hidden = 640, .layers = 2});
        writeRandomJoint(set / "JointDecisionv3.mlmodelc",
                         JointSize{.encoderDim = 1024, .decoderDim = 640, .jointDim = 32, .vocab = kVocabulary,
                                   .blankId = 8192, .topK = 4});
        nlohmann::json pieces = nlohmann::json::array();
        // Gives the pieces p0 to p19, each led by U+2581, the mark SentencePiece uses for the
        // start of a word.
        for (int i = 0; i < kVocabulary; ++i) pieces.push_back("\u2581p" + std::to_string(i));
        // The temporary stream closes at the end of this statement, so the vocabulary is complete
        // on disk before load reads the folder.
        std::ofstream(set / "corvel_vocab.json") << pieces.dump();
        ml::ModelConfiguration configuration = AsrModels::defaultConfiguration();
        configuration.threadCount = 1;
        models_ = new AsrModels(AsrModels::load(set, configuration));
    }
    static void TearDownTestSuite() {
        delete models_;
        delete folder_;
    }

    // Each call starts from a fresh decoder state, so no result depends on an earlier
    // transcription. The 2 equals the layer count the decoder was written with.
    static ASRResult transcribe(AsrManager& manager, std::span<const float> audio) {
        TdtDecoderState state = TdtDecoderState::make(2);
        return manager.transcribe(audio, state);
    }

    static inline testing::TempDir* folder_ = nullptr;
    static inline AsrModels* models_ = nullptr;
};

TEST_F(RealModelsTest, OneWindowRunsThroughEveryStage) {
    AsrManager manager(ASRConfig::defaults(), *models_);
    const std::vector<float> audio = codedSamples(16000);
    // The real front end honours the valid length: 16640 samples, 105 spectrogram
    // frames, 14 encoder frames.
    std::vector<float> padded(audio);
    padded.resize(16640, 0.0f);
    // resize fills only the samples it adds: 0 to 15999 stay audio, 16000 to 16639 stay zero, and
    // 16640 to 239999 become 0.25.
    padded.resize(240000, 0.25f);  // past the valid length: must not matter
    TdtDecoderState state = TdtDecoderState::make(2);
    const WindowResult window = manager.executeMLInferenceWithTimings(padded, 16640, std::nullopt, state, 0, true, 0,
                                                                      std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(window.encoderSequenceLength, 14);

    const ASRResult first = transcribe(manager, audio);
    EXPECT_FALSE(first.tokenTimings->empty());
    EXPECT_EQ(first.tokenTimings->size(), window.hypothesis.tokenIds.size());
    for (const TokenTiming& t : *first.tokenTimings) {
        EXPECT_LT(t.tokenId, kVocabulary);
        // 16640 samples at 16 kHz last 1.04 s, so a token starting there or later would lie
        // outside the valid audio.
        EXPECT_LT(t.startTime, 1.04);
    }
    // Deterministic, whichever manager runs it.
    AsrManager other(ASRConfig::defaults(), *models_);
    const ASRResult second = transcribe(other, audio);
    EXPECT_EQ(second.text, first.text);
    EXPECT_EQ(second.tokenTimings, first.tokenTimings);
}

TEST_F(RealModelsTest, LongAudioRunsChunksInParallelOnTheSharedNetworks) {
    // 500000 samples are 31.25 s, more than twice the 240000 samples of the padded window above,
    // so the audio is cut into chunks.
    const std::vector<float> audio = codedSamples(500000);
    AsrManager sequential(configWith(1), *models_);
    AsrManager parallel(configWith(4), *models_);
    const ASRResult one = transcribe(sequential, audio);
    const ASRResult four = transcribe(parallel, audio);
    // Without this check the comparisons below would also pass on two empty transcripts.
    EXPECT_FALSE(one.text.empty());
    EXPECT_EQ(four.text, one.text);
    EXPECT_EQ(four.tokenTimings, one.tokenTimings);
    EXPECT_DOUBLE_EQ(four.duration, 31.25);
}

}  // namespace
}  // namespace tessarine
