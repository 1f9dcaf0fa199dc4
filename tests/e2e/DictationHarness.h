#pragma once

// What the end-to-end suites share: the real application in the test desktop with a
// private model mirror on 127.0.0.1, its log file, and a user who dictates into a
// receiver window with the key below Esc while espeak-ng speaks into the microphone.
//
// Thread safety: everything here runs on the test's thread (the HTTP server answers
// on its own threads and only reads the mirror's folder).

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HttpServer.h"
#include "KeyboardUser.h"
#include "ModelMirror.h"
#include "WordErrorRate.h"

namespace vesperly::e2e {

using Clock = std::chrono::steady_clock;

/// The cache folder the application downloads the v3 model set into.
inline constexpr const char* kModelFolder = "corvel-tdt-0.6b-v3";
inline constexpr const char* kOnboardingTitle = "Welcome to Vesperly";
/// An espeak-ng voice variant kept out of the demo model's training.
inline constexpr const char* kHeldOutVoice = "en-us+m3";

std::string readFile(const std::filesystem::path& path);

/// The messages of the application's log file, in order, without their times and level tags.
std::vector<std::string> logMessages();
bool logHas(const std::string& prefix, std::size_t from = 0);
/// Whether `prefixes` appear in this order among the log messages from `from` on.
::testing::AssertionResult logShowsInOrder(const std::vector<std::string>& prefixes, std::size_t from);

/// The word error rate a few dictated sentences may reach: the demo model's measured
/// rate on its held-out espeak-ng voices plus two standard errors of a rate estimated from `words` words.
double allowedWordErrorRate(int words);

/// The model cache of the application in the test desktop.
std::filesystem::path modelCache();

/// vesperly started in the test desktop, pointed at a model mirror on 127.0.0.1 that
/// serves `servedRoot` (a folder holding model sets as the cache lays them out).
class MirroredApp {
public:
    explicit MirroredApp(const std::filesystem::path& servedRoot);
    ~MirroredApp();
    MirroredApp(const MirroredApp&) = delete;
    MirroredApp& operator=(const MirroredApp&) = delete;

    /// (Re)starts the application; its output goes to the desktop's logs folder.
    void start();
    void stop();
    bool running() const;
    /// What the application printed so far.
    std::string output() const;
    std::size_t requestCount() const;
    /// Waits for "Corvel: ready" among the log messages from `logStart` on; the download
    /// and the first load of an instrumented build take a while.
    ::testing::AssertionResult waitUntilReady(std::size_t logStart = 0) const;

private:
    std::unique_ptr<tessarine::cli::ModelMirror> mirror_;
    std::unique_ptr<vesperly::http::HttpServer> server_;
    std::unique_ptr<testsupport::ChildProcess> process_;
};

/// A second user at the test desktop's keyboard.
class DictatingUser {
public:
    DictatingUser();

    testsupport::KeyboardUser& keyboard() { return user_; }
    /// Holds the key below Esc while `speech` plays into the microphone (or for `hold`
    /// when there is none), then releases it; returns the moment of the release.
    Clock::time_point holdKey(const std::filesystem::path& speech, std::chrono::milliseconds hold = {});
    /// Dictates `sentence` (spoken by `voice`) into a fresh receiver window and checks the
    /// log; prints the time from release to the pasted text and returns the word errors.
    testing::WordErrors dictate(const MirroredApp& app, const std::string& sentence, const std::string& name,
                                const char* voice = kHeldOutVoice);

private:
    testsupport::KeyboardUser user_;
};

}  // namespace vesperly::e2e
