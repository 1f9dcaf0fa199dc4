// The recognition set in the form the model hub publishes it: Core ML ML-program
// compiled models (model.mil, weights/weight.bin, metadata.json, coremldata.bin). The
// loopback mirror serves the demo model converted into ML programs at build time
// (tests/CMakeLists.txt); a first launch downloads them while onboarding shows, loads
// them ("Corvel: ready") and a dictation into a focused window is pasted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "DesktopTestMain.h"
#include "DictationHarness.h"
#include "PasteReceiver.h"

namespace vesperly::testsupport {

TestDesktop::Options suiteDesktopOptions() { return desktopWith48kMicrophone(); }

}  // namespace vesperly::testsupport

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesperly::e2e;
using vesperly::testsupport::spinUntil;

const fs::path kServed = VESPERLY_MLPROGRAM_MODELS;

TEST(MlProgramDictationEndToEnd, FirstLaunchDownloadsTheMlProgramSetAndDictates) {
    const fs::path served = kServed / kModelFolder;
    ASSERT_TRUE(fs::exists(served / "Encoder.mlmodelc" / "model.mil")) << served;
    MirroredApp app(kServed);
    app.start();
    DictatingUser user;
    ASSERT_TRUE(spinUntil([&] { return user.keyboard().seesWindowTitled(kOnboardingTitle); }, 60s))
        << "no onboarding window; the application said:\n"
        << app.output();
    ASSERT_TRUE(app.waitUntilReady());
    EXPECT_TRUE(logShowsInOrder({"Corvel: downloadAndLoad starting", "Corvel: ready"}, 0));

    // Every file of every compiled model arrived as the mirror holds it.
    for (const char* network : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                "JointDecisionv3.mlmodelc"}) {
        for (const char* file : {"model.mil", "weights/weight.bin", "metadata.json", "coremldata.bin",
                                 "analytics/coremldata.bin"}) {
            const fs::path relative = fs::path(network) / file;
            ASSERT_TRUE(fs::exists(modelCache() / relative)) << relative;
            EXPECT_EQ(fs::file_size(modelCache() / relative), fs::file_size(served / relative)) << relative;
        }
        EXPECT_FALSE(fs::exists(modelCache() / network / "model.json")) << "not an ML program: " << network;
    }

    const vesperly::testing::WordErrors errors =
        user.dictate(app, "If happiness is in your destiny, you need not be in a hurry.", "short");
    EXPECT_LE(errors.rate(), allowedWordErrorRate(errors.referenceWords));
}

}  // namespace
