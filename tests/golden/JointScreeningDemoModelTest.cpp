// The screened joint (4-bit approximations first, the 8-bit product only for the
// rows that can still win) against the joint that computes every logit, with
// the bundled demo model on every recording of models/testset: the same tokens
// at the same times, hence the same text. The demo model's vocabulary is below
// the size where screening is chosen by itself, so it is forced on here.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "asr/AsrManager.h"
#include "audio/AudioConverter.h"
#include "runtime/Model.h"
#include "store/AsrModels.h"

namespace {

namespace fs = std::filesystem;
using namespace tessarine;

const fs::path kModels = fs::path(PROJECT_SOURCE_DIR) / "models" / "corvel-tdt-0.6b-v3";
const fs::path kTestSet = fs::path(PROJECT_SOURCE_DIR) / "models" / "testset";

AsrModels withJoint(AsrModels models, ml::JointScreening screening) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuOnly;
    configuration.threadCount = 2;
    configuration.jointScreening = screening;
    models.joint = ml::Model::load(kModels / "JointDecisionv3.mlmodelc", configuration);
    return models;
}

TEST(JointScreeningDemoModel, EveryDecisionEqualsTheFullJointOnTheTestSet) {
    if (!fs::exists(kModels / "corvel_vocab.json")) GTEST_SKIP() << "no demo model in " << kModels;
    const AsrModels models = AsrModels::loadFromFolder(kModels);
    AsrManager full(ASRConfig::defaults(), withJoint(models, ml::JointScreening::full));
    AsrManager screened(ASRConfig::defaults(), withJoint(models, ml::JointScreening::screened));
    std::vector<fs::path> recordings;
    for (const auto& entry : fs::directory_iterator(kTestSet)) {
        if (entry.path().extension() == ".wav") recordings.push_back(entry.path());
    }
    ASSERT_GE(recordings.size(), 60u);
    std::size_t tokens = 0;
    double worstConfidence = 0.0;
    for (const fs::path& recording : recordings) {
        const std::vector<float> audio = AudioConverter().resampleAudioFile(recording);
        TdtDecoderState a = TdtDecoderState::make(2), b = TdtDecoderState::make(2);
        const ASRResult expected = full.transcribe(audio, a);
        const ASRResult actual = screened.transcribe(audio, b);
        const std::string name = recording.filename().string();
        EXPECT_EQ(actual.text, expected.text) << name;
        ASSERT_TRUE(actual.tokenTimings && expected.tokenTimings) << name;
        ASSERT_EQ(actual.tokenTimings->size(), expected.tokenTimings->size()) << name;
        for (std::size_t i = 0; i < expected.tokenTimings->size(); ++i) {
            const TokenTiming& e = (*expected.tokenTimings)[i];
            const TokenTiming& t = (*actual.tokenTimings)[i];
            EXPECT_EQ(t.tokenId, e.tokenId) << name << " token " << i;
            EXPECT_EQ(t.startTime, e.startTime) << name << " token " << i;
            EXPECT_EQ(t.endTime, e.endTime) << name << " token " << i;
            // The probability sums the rows left approximate, each far below the best.
            worstConfidence = std::max(worstConfidence, std::fabs(static_cast<double>(t.confidence) - e.confidence));
        }
        tokens += expected.tokenTimings->size();
    }
    EXPECT_LT(worstConfidence, 1e-3);
    std::printf("%zu recordings, %zu tokens, largest confidence difference %.2g\n", recordings.size(), tokens,
                worstConfidence);
}

}  // namespace
