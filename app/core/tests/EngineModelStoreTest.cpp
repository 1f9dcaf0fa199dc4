/*
 * Exercises the model store on real folders: finding an installed set, copying it into a cache,
 * and what remains when the copy is stopped or fails. Each test starts from a freshly built
 * complete set of small placeholder files, which serves as the source of the copies. modelsExist()
 * is the common measure: it must turn true only after a copy that ran to its end.
 */
#include "core/EngineModelStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/Error.h"

namespace vesperly::testing {
namespace {

namespace fs = std::filesystem;

/// A scratch folder under the private home, emptied per test.
class EngineModelStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("vesperly-model-store-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        installed_ = root_ / "share" / "vesperly" / "models" / "corvel-tdt-0.6b-v3";
        fs::create_directories(installed_);
        for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecisionv3"}) {
            fs::create_directories(installed_ / (std::string(name) + ".mlmodelc"));
            std::ofstream(installed_ / (std::string(name) + ".mlmodelc") / "coremldata.bin") << name << " weights";
            std::ofstream(installed_ / (std::string(name) + ".mlmodelc") / "model.json") << "{}";
        }
        std::ofstream(installed_ / "corvel_vocab.json") << "{}";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path installed_;
};

TEST_F(EngineModelStoreTest, FindsTheFirstCompleteInstalledSet) {
    const fs::path incomplete = root_ / "incomplete";
    fs::create_directories(incomplete / "Encoder.mlmodelc");
    // The folders are tried in order, and one that is missing or holds only part of a set is
    // passed over rather than ending the search.
    EXPECT_EQ(EngineModelStore({root_ / "missing", incomplete, installed_}).installedModelsDirectory(), installed_);
    EXPECT_EQ(EngineModelStore({root_ / "missing", incomplete}).installedModelsDirectory(), std::nullopt);
}

// The copy replaces what the cache held under the same names (a half-finished
// download of another format included) and leaves nothing half-copied.
TEST_F(EngineModelStoreTest, InstallingReplacesWhatTheCacheHeldUnderTheSameNames) {
    EngineModelStore store({installed_});
    const fs::path cache = root_ / "cache" / "corvel-tdt-0.6b-v3";
    // Sets up an encoder folder with other contents than the installed one. Merging the two would
    // leave model.mil and weights behind, so the folder has to be replaced as a whole, while files
    // outside the set stay.
    fs::create_directories(cache / "Encoder.mlmodelc" / "weights");
    std::ofstream(cache / "Encoder.mlmodelc" / "model.mil") << "program";
    std::ofstream(cache / "unrelated.txt") << "kept";
    ASSERT_FALSE(store.modelsExist(cache));

    store.installModels(installed_, cache, {});
    EXPECT_TRUE(store.modelsExist(cache));
    EXPECT_FALSE(fs::exists(cache / "Encoder.mlmodelc" / "model.mil")) << "no leftover of the other format";
    EXPECT_FALSE(fs::exists(cache / "Encoder.mlmodelc" / "weights"));
    EXPECT_TRUE(fs::exists(cache / "unrelated.txt"));
    EXPECT_EQ(fs::file_size(cache / "Decoder.mlmodelc" / "coremldata.bin"),
              fs::file_size(installed_ / "Decoder.mlmodelc" / "coremldata.bin"));
    // Names starting with .installing would be remains of a copy in progress; none may be left
    // after success.
    for (const fs::directory_entry& entry : fs::directory_iterator(cache))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".installing")) << entry.path();
}

TEST_F(EngineModelStoreTest, AStoppedOrFailedCopyNeverLooksComplete) {
    EngineModelStore store({installed_});
    const fs::path cache = root_ / "cache" / "set";
    std::stop_source stop;
    // Stopping before the call makes the outcome independent of how fast the copy runs.
    stop.request_stop();
    EXPECT_THROW(store.installModels(installed_, cache, stop.get_token()), tessarine::CancellationError);
    EXPECT_FALSE(store.modelsExist(cache));

    // A plain try block is used because the message is checked too: it must name the folder that
    // could not be read.
    try {
        store.installModels(root_ / "no-such-set", cache, {});
        ADD_FAILURE() << "no error";
    } catch (const tessarine::SystemError& e) {
        EXPECT_NE(e.description().find("no-such-set"), std::string::npos) << e.description();
    }
    EXPECT_FALSE(store.modelsExist(cache));
}

}  // namespace
}  // namespace vesperly::testing
