#include "store/AsrModels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "StoreTestSupport.h"
#include "runtime/ModelError.h"
#include "store/DownloadUtils.h"
#include "store/MLModelConfigurationUtils.h"
#include "store/ModelNames.h"
#include "store/VocabularyLoader.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using testing::FakeHub;
using testing::LogCapture;
using testing::ScopedEnv;

class AsrModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::writeRepository(hub_.repositoryFolder(Repo::corvelV3),
                                 {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc",
                                  "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"},
                                 {{"corvel_vocab.json", R"(["<unk>", "▁the", "s"])"}});
    }

    fs::path defaultFolder() const { return environment_.dataHome() / "Tessarine" / "Models" / "corvel-tdt-0.6b-v3"; }

    testing::IsolatedEnvironment environment_;
    FakeHub hub_;
};

TEST_F(AsrModelsTest, DefaultFolderFollowsXdgDataHome) {
    EXPECT_EQ(AsrModels::defaultCacheDirectory(), defaultFolder());
    EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(), environment_.dataHome() / "Tessarine" / "Models");
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtJa).filename(), "corvel-ja");
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::ctcZhCn).filename(), "corvel-ctc-zh-cn");
    for (const char* unusable : {"", "relative/data"}) {
        ScopedEnv dataHome("XDG_DATA_HOME", unusable);
        EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::corvelV3),
                  environment_.home() / ".local/share/Tessarine/Models/corvel-tdt-0.6b-v3")
            << unusable;
    }
}

TEST_F(AsrModelsTest, DownloadThenLoadGivesTheWholeSet) {
    testing::ProgressLog progress;
    const fs::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, CorvelEncoderPrecision::int8,
                                                progress.handler());
    EXPECT_EQ(folder, defaultFolder());
    EXPECT_TRUE(AsrModels::modelsExist(folder));
    EXPECT_FALSE(fs::exists(folder / "EncoderInt4.mlmodelc"));
    // One loadModels call per network, each running to 1.0.
    const auto records = progress.records();
    EXPECT_EQ(std::count(records.begin(), records.end(), DownloadUtils::DownloadProgress{1.0, DownloadUtils::DownloadPhase::compiling("")}), 4);

    LogCapture log;
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndGPU;
    configuration.threadCount = 3;
    const AsrModels models = AsrModels::load(folder, configuration);
    ASSERT_TRUE(models.preprocessor && models.encoder && models.decoder && models.joint);
    EXPECT_FALSE(models.ctcHead);
    for (const auto& model : {models.preprocessor, models.encoder, models.decoder, models.joint}) {
        EXPECT_EQ(model->configuration().threadCount, 3);
    }
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_EQ(models.encoder->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.joint->configuration().computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.configuration.computeUnits, ml::ComputeUnits::cpuAndGPU);
    EXPECT_EQ(models.version, AsrModelVersion::v3);
    EXPECT_TRUE(models.usesSplitFrontend());
    EXPECT_EQ(models.vocabulary, (Vocabulary{{0, "<unk>"}, {1, "▁the"}, {2, "s"}}));
    EXPECT_EQ(log.count("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"), 1u);
    EXPECT_EQ(log.count("Loaded Encoder.mlmodelc with compute units: cpuAndGPU"), 1u);
    EXPECT_EQ(log.count("Loaded JointDecisionv3.mlmodelc"), 1u);
    EXPECT_EQ(log.count("Loaded vocabulary with 3 tokens from " + (folder / "corvel_vocab.json").string()), 1u);
    EXPECT_EQ(log.count("Successfully loaded all ASR models with optimized compute units"), 1u);
}

TEST_F(AsrModelsTest, CompleteCacheIsReturnedWithoutAnyRequest) {
    AsrModels::download();
    hub_.clearRequests();
    LogCapture log;
    testing::ProgressLog progress;
    EXPECT_EQ(AsrModels::download(std::nullopt, false, AsrModelVersion::v3, CorvelEncoderPrecision::int8,
                                  progress.handler()),
              defaultFolder());
    EXPECT_EQ(hub_.requestCount(), 0u);
    EXPECT_TRUE(progress.records().empty());
    EXPECT_EQ(log.count("ASR models already present at: " + defaultFolder().string()), 1u);
}

TEST_F(AsrModelsTest, ExistenceCheckLooksAtNamesOnly) {
    AsrModels::download();
    const fs::path folder = defaultFolder();
    EXPECT_TRUE(AsrModels::modelsExist(folder));
    EXPECT_TRUE(AsrModels::modelsExist(folder, AsrModelVersion::v3, CorvelEncoderPrecision::int8));
    EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3, CorvelEncoderPrecision::int4));

    fs::remove(folder / "Decoder.mlmodelc" / "coremldata.bin");
    EXPECT_TRUE(AsrModels::modelsExist(folder));
    fs::remove(folder / "corvel_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(folder));
}

TEST_F(AsrModelsTest, VersionIsReadFromTheFolderPath) {
    const fs::path root = environment_.home() / "models";
    testing::writeRepository(root / "corvel-ja", ModelNames::TDTJa::requiredModels(), {{"vocab.json", "[]"}});
    testing::writeRepository(root / "corvel-tdt-ctc-110m", ModelNames::ASR::requiredModelsFused(),
                             {{"corvel_vocab.json", "[]"}});
    testing::writeRepository(root / "corvel-tdt-0.6b-v3", testing::v3Models(), {{"corvel_vocab.json", "[]"}});
    struct Row {
        fs::path folder;
        bool exists;
    };
    const Row rows[] = {
        {root / "corvel-ja", true},
        {root / "CORVEL-TDT-CTC-110M", true},  // compared in lower case; the folder rule finds the real one
        {root / "corvel-tdt-0.6b-v3", true},
        {root / "my-models", true},            // no version text: v3, so the v3 sibling counts
        {root / "corvel-tdt-0.6b-v2", false},
    };
    for (const Row& row : rows) EXPECT_EQ(AsrModels::modelsExist(row.folder), row.exists) << row.folder;
}

TEST_F(AsrModelsTest, OtherFolderNameStoresIntoTheSiblingRepositoryFolder) {
    const fs::path chosen = environment_.home() / "models" / "my-asr";
    EXPECT_EQ(AsrModels::download(chosen), chosen);
    EXPECT_FALSE(fs::exists(chosen));
    EXPECT_TRUE(fs::exists(chosen.parent_path() / "corvel-tdt-0.6b-v3" / "Decoder.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(AsrModels::modelsExist(chosen));

    hub_.clearRequests();
    const AsrModels models = AsrModels::load(chosen);
    EXPECT_EQ(hub_.requestCount(), 0u);
    EXPECT_EQ(models.vocabulary.size(), 3u);

    // A trailing slash names the same folder.
    EXPECT_TRUE(AsrModels::modelsExist(chosen.string() + "/"));
}

TEST_F(AsrModelsTest, ForcedDownloadReplacesTheSetAndKeepsEverythingElse) {
    const fs::path chosen = environment_.home() / "models" / "my-asr";
    fs::create_directories(chosen);
    std::ofstream(chosen / "notes.txt") << "mine";
    AsrModels::download(chosen);
    const fs::path set = chosen.parent_path() / "corvel-tdt-0.6b-v3";
    std::ofstream(set / "stale.bin") << "old";
    std::ofstream(set / "Decoder.mlmodelc" / "extra.txt") << "old";
    hub_.clearRequests();

    AsrModels::download(chosen, true);
    EXPECT_GT(hub_.requestCount(), 0u);
    // The set's entries are the fresh ones; files that are not the set's stay.
    EXPECT_FALSE(fs::exists(set / "Decoder.mlmodelc" / "extra.txt"));
    EXPECT_TRUE(fs::exists(set / "stale.bin"));
    EXPECT_TRUE(fs::exists(chosen / "notes.txt"));
    EXPECT_TRUE(AsrModels::modelsExist(chosen));

    // A fresh copy that does not load replaces nothing.
    fs::resize_file(hub_.repositoryFolder(Repo::corvelV3) / "Encoder.mlmodelc" / "coremldata.bin", 70);
    std::ofstream(set / "Decoder.mlmodelc" / "extra.txt") << "kept";
    EXPECT_ANY_THROW(AsrModels::download(chosen, true));
    EXPECT_TRUE(fs::exists(set / "Decoder.mlmodelc" / "extra.txt"));
    EXPECT_NO_THROW(AsrModels::load(chosen));
}

TEST_F(AsrModelsTest, AFolderOfTheUsersOwnIsLoadedAsItIs) {
    AsrModels::download();
    const fs::path mine = environment_.home() / "elsewhere" / "mymodel";
    fs::create_directories(mine.parent_path());
    fs::copy(defaultFolder(), mine, fs::copy_options::recursive);
    hub_.clearRequests();
    EXPECT_TRUE(AsrModels::modelsExistInFolder(mine, AsrModelVersion::v3, CorvelEncoderPrecision::int8));
    EXPECT_EQ(AsrModels::loadFromFolder(mine).vocabulary.size(), 3u);

    const fs::path missing = environment_.home() / "elsewhere" / "absent";
    fs::create_directories(missing);
    // The folder rule would find the complete sibling in elsewhere/corvel-tdt-0.6b-v3.
    fs::copy(defaultFolder(), missing.parent_path() / "corvel-tdt-0.6b-v3", fs::copy_options::recursive);
    EXPECT_FALSE(AsrModels::modelsExistInFolder(missing, AsrModelVersion::v3, CorvelEncoderPrecision::int8));
    try {
        AsrModels::loadFromFolder(missing);
        FAIL() << "expected modelNotFound";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.description(), "ASR model 'Preprocessor.mlmodelc' not found at: " +
                                       (missing / "Preprocessor.mlmodelc").string());
    }

    // Damage is reported, never repaired: nothing is fetched or changed.
    std::ofstream(mine / "notes.txt") << "mine";
    fs::resize_file(mine / "Encoder.mlmodelc" / "coremldata.bin", 70);
    const auto before = testing::filesUnder(mine);
    EXPECT_THROW(AsrModels::loadFromFolder(mine), ml::ModelError);
    EXPECT_EQ(testing::filesUnder(mine), before);
    EXPECT_EQ(hub_.requestCount(), 0u);
}

TEST_F(AsrModelsTest, MissingVocabularyIsNotRepairedByDownloadAndFailsLoad) {
    AsrModels::download();
    fs::remove(defaultFolder() / "corvel_vocab.json");
    hub_.clearRequests();
    AsrModels::download();
    EXPECT_EQ(hub_.requestCount(), 0u);
    EXPECT_FALSE(fs::exists(defaultFolder() / "corvel_vocab.json"));

    LogCapture log;
    const fs::path vocabulary = defaultFolder() / "corvel_vocab.json";
    try {
        AsrModels::load(defaultFolder());
        FAIL() << "expected modelNotFound";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.description(), "ASR model 'corvel_vocab.json' not found at: " + vocabulary.string());
    }
    EXPECT_EQ(log.count("Vocabulary file not found at " + vocabulary.string() +
                        ". Please ensure the vocab file is downloaded with the models."),
              1u);

    AsrModels::download(std::nullopt, true);
    EXPECT_TRUE(fs::exists(vocabulary));
}

TEST_F(AsrModelsTest, DownloaderErrorsPassThroughUnwrapped) {
    fs::remove_all(hub_.repositoryFolder(Repo::corvelV3) / "JointDecisionv3.mlmodelc");
    try {
        AsrModels::downloadAndLoad();
        FAIL() << "expected an error";
    } catch (const DownloadUtils::HuggingFaceDownloadError& e) {
        EXPECT_EQ(e.description(), "Model file not found: JointDecisionv3.mlmodelc");
    }
}

TEST_F(AsrModelsTest, CtcOnlyVersionIsRejected) {
    try {
        AsrModels::download(std::nullopt, false, AsrModelVersion::ctcZhCn);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::downloadFailed);
        EXPECT_EQ(e.description(), "Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via its "
                                   "dedicated model class (e.g., CtcZhCnModels)");
    }
    try {
        AsrModels::load(defaultFolder(), std::nullopt, AsrModelVersion::ctcZhCn);
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
        EXPECT_EQ(e.description(), "Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its "
                                   "dedicated manager class (e.g., CtcZhCnManager)");
    }
    EXPECT_EQ(hub_.requestCount(), 0u);
}

TEST_F(AsrModelsTest, ValidationLoadsEveryCachedNetwork) {
    LogCapture log;
    EXPECT_FALSE(AsrModels::isModelValid());
    EXPECT_EQ(log.count("Model validation failed: model files not found"), 1u);

    AsrModels::download();
    EXPECT_TRUE(AsrModels::isModelValid());
    fs::resize_file(defaultFolder() / "Decoder.mlmodelc" / "coremldata.bin", 10);
    EXPECT_FALSE(AsrModels::isModelValid());
    EXPECT_EQ(log.count("Model validation failed: Decoder - "), 1u);
}

TEST_F(AsrModelsTest, FusedVersionLoadsWithoutEncoderAndWithOptionalCtcHead) {
    testing::writeRepository(hub_.repositoryFolder(Repo::corvelTdtCtc110m), ModelNames::ASR::requiredModelsFused(),
                             {{"corvel_vocab.json", R"({"0": "a"})"}});
    LogCapture log;
    const AsrModels withoutHead = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(withoutHead.encoder);
    EXPECT_FALSE(withoutHead.ctcHead);
    EXPECT_FALSE(withoutHead.usesSplitFrontend());
    EXPECT_EQ(withoutHead.preprocessor->configuration().computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(log.count("CTC head model not available: "), 1u);

    testing::writeRepository(hub_.repositoryFolder(Repo::corvelCtc110m), {"CtcHead.mlmodelc"});
    const AsrModels withHead = AsrModels::load(AsrModels::defaultCacheDirectory(AsrModelVersion::tdtCtc110m),
                                               std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_TRUE(withHead.ctcHead);
    EXPECT_EQ(log.count("[Beta] Loaded CTC head model from HF repo"), 1u);
}

TEST(AsrModelsErrorTest, DescriptionsAreExact) {
    const std::pair<AsrModelsError, std::string> rows[] = {
        {AsrModelsError::modelNotFound("corvel_vocab.json", "/m/corvel_vocab.json"),
         "ASR model 'corvel_vocab.json' not found at: /m/corvel_vocab.json"},
        {AsrModelsError::downloadFailed("x"), "Failed to download ASR models: x"},
        {AsrModelsError::loadingFailed("x"), "Failed to load ASR models: x"},
        {AsrModelsError::modelCompilationFailed("x"),
         "Failed to compile ASR models: x. Try deleting the models and re-downloading."},
        {AsrModelsError::loadingFailed(missingJointMessage(AsrModelVersion::v3, "JointDecisionv3.mlmodelc")),
         "Failed to load ASR models: Failed to load joint model JointDecisionv3.mlmodelc (required for v3; delete "
         "the models directory to force a fresh download)"},
        {AsrModelsError::loadingFailed(missingJointMessage(AsrModelVersion::v2, "JointDecision.mlmodelc")),
         "Failed to load ASR models: Failed to load joint model JointDecision.mlmodelc"},
    };
    for (const auto& [error, description] : rows) EXPECT_EQ(error.description(), description);
}

TEST(AsrModelVersionTest, ConstantsPerVersion) {
    struct Row {
        AsrModelVersion version;
        int blank, layers, hidden;
        bool fused, ctcOnly;
        Repo cache;
        std::optional<Repo> download;
    };
    const Row rows[] = {
        {AsrModelVersion::v2, 1024, 2, 1024, false, false, Repo::corvelV2, Repo::corvelV2},
        {AsrModelVersion::v3, 8192, 2, 1024, false, false, Repo::corvelV3, Repo::corvelV3},
        {AsrModelVersion::tdtCtc110m, 1024, 1, 512, true, false, Repo::corvelTdtCtc110m, Repo::corvelTdtCtc110m},
        {AsrModelVersion::ctcZhCn, 7000, 2, 1024, false, true, Repo::corvelCtcZhCn, std::nullopt},
        {AsrModelVersion::tdtJa, 3072, 2, 1024, false, false, Repo::corvelJa, Repo::corvelJa},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version.caseName());
        EXPECT_EQ(row.version.blankId(), row.blank);
        EXPECT_EQ(row.version.decoderLayers(), row.layers);
        EXPECT_EQ(row.version.encoderHiddenSize(), row.hidden);
        EXPECT_EQ(row.version.hasFusedEncoder(), row.fused);
        EXPECT_EQ(row.version.isCtcOnly(), row.ctcOnly);
        EXPECT_EQ(row.version.cacheRepo(), row.cache);
        EXPECT_EQ(row.version.downloadRepo(), row.download);
    }
}

TEST(AsrModelsConfigurationTest, OptimizedConfigurationFollowsCiAndFlag) {
    {
        ScopedEnv ci("CI", std::nullopt);
        const auto configuration = AsrModels::optimizedConfiguration(false);
        EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
        EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    ScopedEnv ci("CI", "");
    EXPECT_EQ(AsrModels::optimizedConfiguration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(AsrModels::optimizedConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(AsrModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
}

TEST(VocabularyLoaderTest, ArraysAndObjectsOfStringsAreAccepted) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "vocab.json";
    struct Row {
        const char* json;
        std::optional<Vocabulary> expected;
        std::string error;
    };
    const Row rows[] = {
        {R"(["a", "▁b"])", Vocabulary{{0, "a"}, {1, "▁b"}}, ""},
        {R"({"0": "a", "1": "b", "x": "c"})", Vocabulary{{0, "a"}, {1, "b"}}, ""},
        {R"({"8191": "z", "+2": "p", "-1": "m", " 3": "s", "4 ": "t", "0x5": "h"})",
         Vocabulary{{8191, "z"}, {2, "p"}, {-1, "m"}}, ""},
        {R"([])", std::nullopt, "Failed to load ASR models: Vocabulary file holds no tokens"},
        {R"({"x": "only a name"})", std::nullopt, "Failed to load ASR models: Vocabulary file holds no tokens"},
        {"42", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"(["a", 1])", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {R"({"0": 1})", std::nullopt, "Failed to load ASR models: Vocabulary file has unexpected format"},
        {"[\"a\", ", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
        // Found by fuzzing: a number beyond double's range ended the process.
        {"239E626616", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
        {"", std::nullopt, "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        std::ofstream(file, std::ios::trunc) << row.json;
        LogCapture log;
        try {
            const Vocabulary vocabulary = loadVocabularyFile(file);
            ASSERT_TRUE(row.expected);
            EXPECT_EQ(vocabulary, *row.expected);
        } catch (const AsrModelsError& e) {
            EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_EQ(e.description(), row.error);
            if (row.error.ends_with("parsing failed")) {
                EXPECT_EQ(log.count("Failed to load or parse vocabulary file at " + file.string() + ": "), 1u);
            }
        }
    }
    // Files no vocabulary can be: read only so far, then refused.
    const fs::path huge = dir.path() / "huge.json";
    {
        std::ofstream out(huge);
        out << "[";
        for (int i = 0; i < (1 << 20) + 1; ++i) out << (i == 0 ? "" : ",") << "\"t\"";
        out << "]";
    }
    const fs::path enormous = dir.path() / "enormous.json";
    std::ofstream(enormous) << "[\"" << std::string((32 << 20) + 1, 'x') << "\"]";
    const std::pair<fs::path, std::string> refused[] = {
        {huge, "Failed to load ASR models: Vocabulary file has more than 1048576 tokens"},
        {enormous, "Failed to load ASR models: Vocabulary parsing failed"},
        {"/dev/zero", "Failed to load ASR models: Vocabulary parsing failed"},
        {dir.path(), "Failed to load ASR models: Vocabulary parsing failed"},
    };
    for (const auto& [path, description] : refused) {
        SCOPED_TRACE(path);
        LogCapture log;
        try {
            loadVocabularyFile(path);
            ADD_FAILURE() << "accepted";
        } catch (const AsrModelsError& e) {
            EXPECT_EQ(e.description(), description);
        }
    }
    try {
        loadVocabularyFile(dir.path() / "missing.json");
        FAIL();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.message(), "missing.json");
    }
}

}  // namespace
}  // namespace tessarine
