#include "DictationHarness.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "DesktopTestMain.h"
#include "PasteReceiver.h"

namespace vesperly::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::KeyboardUser;
using testsupport::PasteReceiver;
using testsupport::spinFor;
using testsupport::spinUntil;
using testsupport::testDesktop;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> logMessages() {
    std::vector<std::string> messages;
    std::istringstream lines(readFile(testDesktop().root() / "state" / "Vesperly" / "debug.log"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto tag = line.find("] ");
        if (tag != std::string::npos) messages.push_back(line.substr(tag + 2));
    }
    return messages;
}

bool logHas(const std::string& prefix, std::size_t from) {
    const auto messages = logMessages();
    for (std::size_t i = from; i < messages.size(); ++i)
        if (messages[i].starts_with(prefix)) return true;
    return false;
}

::testing::AssertionResult logShowsInOrder(const std::vector<std::string>& prefixes, std::size_t from) {
    const auto messages = logMessages();
    std::size_t next = 0;
    for (std::size_t i = from; i < messages.size() && next < prefixes.size(); ++i)
        if (messages[i].starts_with(prefixes[next])) ++next;
    if (next == prefixes.size()) return ::testing::AssertionSuccess();
    std::ostringstream out;
    out << "missing \"" << prefixes[next] << "\" (in order) among:\n";
    for (std::size_t i = from; i < messages.size(); ++i) out << "  " << messages[i] << "\n";
    return ::testing::AssertionFailure() << out.str();
}

double allowedWordErrorRate(int words) {
    // The rate measured on the held-out espeak-ng voices (the e2e tests speak
    // with espeak-ng); so few words vary far more than that group's 284.
    const fs::path expectedFile = fs::path(PROJECT_SOURCE_DIR) / "models" / "testset" / "expected.json";
    const auto expected = nlohmann::json::parse(readFile(expectedFile));
    const double rate = expected.at("groups").at("espeak-ng").get<double>();
    return rate + expected.at("margin").get<double>() + 2 * std::sqrt(rate * (1 - rate) / std::max(words, 1));
}

fs::path modelCache() { return testDesktop().root() / "data" / "Tessarine" / "Models" / kModelFolder; }

MirroredApp::MirroredApp(const fs::path& servedRoot)
    : mirror_(std::make_unique<tessarine::cli::ModelMirror>(servedRoot)) {
    server_ = std::make_unique<vesperly::http::HttpServer>(
        [mirror = mirror_.get()](const vesperly::http::HttpRequest& request, vesperly::http::HttpResponder& responder) {
            (*mirror)(request, responder);
        });
}

MirroredApp::~MirroredApp() {
    process_.reset();
    server_->stop();
}

void MirroredApp::start() {
    ChildProcess::Options options;
    options.argv = {VESPERLY_PATH};
    options.environment = {"REGISTRY_URL=" + server_->baseURL(), "TESSARINE_LOG_LEVEL=info"};
    options.logFile = testDesktop().root() / "logs" / "vesperly.log";
    process_ = std::make_unique<ChildProcess>(options);
}

void MirroredApp::stop() {
    if (process_) process_->stop();
}

bool MirroredApp::running() const { return process_ && process_->running(); }

std::string MirroredApp::output() const { return readFile(testDesktop().root() / "logs" / "vesperly.log"); }

std::size_t MirroredApp::requestCount() const { return server_->requestCount(); }

::testing::AssertionResult MirroredApp::waitUntilReady(std::size_t logStart) const {
    if (spinUntil([&] { return logHas("Corvel: ready", logStart); }, 240s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"Corvel: ready\"; the application said:\n" << output();
}

DictatingUser::DictatingUser() : user_(testDesktop().display()) {}

Clock::time_point DictatingUser::holdKey(const fs::path& speech, std::chrono::milliseconds hold) {
    const std::size_t before = logMessages().size();
    user_.press(KeyboardUser::kKeyBelowEscape);
    EXPECT_TRUE(spinUntil([&] { return logHas("startRecording: ", before); }, 10s)) << "the press started nothing";
    if (!speech.empty()) {
        // The recorder is running once the controller logged the start; give the
        // capture stream a moment before the first word.
        spinFor(300ms);
        ChildProcess player = testDesktop().play(testDesktop().options().microphones.front(), speech);
        EXPECT_TRUE(spinUntil([&] { return !player.running(); }, 60s)) << "the speech did not finish playing";
        spinFor(400ms);
    } else {
        spinFor(hold);
    }
    user_.release(KeyboardUser::kKeyBelowEscape);
    return Clock::now();
}

testing::WordErrors DictatingUser::dictate(const MirroredApp& app, const std::string& sentence,
                                           const std::string& name, const char* voice) {
    const fs::path speech = testDesktop().makeSpeech(sentence, name + ".wav", voice);
    PasteReceiver receiver(testDesktop());
    user_.focus(receiver.windowId());
    EXPECT_EQ(user_.focusedWindow(), receiver.windowId());
    const std::size_t logStart = logMessages().size();

    const Clock::time_point released = holdKey(speech);
    if (!spinUntil([&] { return receiver.pasteCount() > 0 && !receiver.text().isEmpty(); }, 120s)) {
        ADD_FAILURE() << "nothing was pasted; the application said:\n" << app.output();
        return testing::wordErrors(sentence, "");
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
    const std::string heard = receiver.text().toStdString();
    const auto errors = testing::wordErrors(sentence, heard);
    std::cout << "figure=release_to_paste utterance=" << name << " ms=" << ms << " wer=" << errors.rate()
              << " words=" << errors.referenceWords << "\n  said:  " << sentence << "\n  heard: " << heard
              << std::endl;
    EXPECT_TRUE(logShowsInOrder({"startRecording: phase=idle modelStatus=ready mic=true",
                                 "stopAndTranscribe: captured ", "Transcribe: ", "Transcribe result: ",
                                 "Paste: axTrusted=true chars="},
                                logStart));
    return errors;
}

}  // namespace vesperly::e2e
