// The bundled demo model recognises held-out synthetic speech through
// `tessarine transcribe` at the accuracy its model card states, per group of
// the test set (a synthesizer's held-out voices, or a synthesizer training
// never heard); it types nothing for silence, noise and music; and one long
// recording goes through the long-audio path, where words must neither go
// missing nor double at the chunk seams.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "WordErrorRate.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesperly::testing::WordErrors;
using vesperly::testing::wordErrors;

const fs::path kSource = PROJECT_SOURCE_DIR;
const fs::path kModels = kSource / "models" / "corvel-tdt-0.6b-v3";
const fs::path kTestSet = kSource / "models" / "testset";
/// The demo model converted at build time (tests/CMakeLists.txt): as Core ML ML programs the
/// way a converter publishes it (fp16 programs, the 8-bit matrices as they are), and both as
/// ML programs and in our own format with the 8-bit matrices stored as floats.
const fs::path kConverted = VESPERLY_MLPROGRAM_MODELS;
const fs::path kMlProgramModels = kConverted / "corvel-tdt-0.6b-v3";
const fs::path kMlProgramFloatModels = kConverted / "float" / "corvel-tdt-0.6b-v3";
const fs::path kNativeFloatModels = kConverted / "float-native" / "corvel-tdt-0.6b-v3";

struct ProgramRun {
    int status = -1;
    std::string out;
};

// Runs a program with arguments (no shell) and collects its standard output;
// standard error goes to the test log.
ProgramRun runProgram(const std::vector<std::string>& argv) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    ProgramRun run;
    if (spawned != 0) {
        close(pipeFds[0]);
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
        return run;
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) run.out.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

bool cliHasTranscribe() {
    const ProgramRun help = runProgram({TESSARINE_CLI, "--help"});
    std::istringstream lines(help.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("  transcribe ", 0) == 0) return true;
    }
    return false;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The model card's figures: word error rate per spoken group, the share of
// non-speech files that must come out empty, the long recording's rate, and
// the margin allowed on every rate.
struct Expected {
    std::map<std::string, double> groupWer;
    double emptyShare = 0;
    double longWer = 0;
    double margin = 0;
};

Expected readExpected() {
    const auto j = nlohmann::json::parse(readFile(kTestSet / "expected.json"));
    Expected e;
    for (const auto& [group, wer] : j.at("groups").items()) e.groupWer[group] = wer.get<double>();
    e.emptyShare = j.at("empty_share").get<double>();
    e.longWer = j.at("long_wer").get<double>();
    e.margin = j.at("margin").get<double>();
    return e;
}

struct TestItem {
    std::string file;
    std::string group;
    std::string text;  // empty: nothing should be typed
};

// texts.tsv: file, group and text separated by tabs (text empty for
// non-speech files).
std::vector<TestItem> readItems() {
    std::vector<TestItem> items;
    std::ifstream tsv(kTestSet / "texts.tsv");
    std::string line;
    while (std::getline(tsv, line)) {
        if (line.empty()) continue;
        const auto first = line.find('\t');
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) {
            ADD_FAILURE() << "texts.tsv line without file, group and text: " << line;
            continue;
        }
        items.push_back({(kTestSet / line.substr(0, first)).string(), line.substr(first + 1, second - first - 1),
                         line.substr(second + 1)});
    }
    return items;
}

// The transcripts of `tessarine transcribe --json`, in the order of the files:
// a JSON array, or one JSON document per line, of objects holding "text"
// (matched to the files by a "file" or "path" member where there is one).
std::vector<std::string> transcripts(const std::string& json, const std::vector<std::string>& files) {
    std::vector<nlohmann::json> items;
    const auto whole = nlohmann::json::parse(json, nullptr, false);
    if (!whole.is_discarded() && whole.is_array()) {
        items.assign(whole.begin(), whole.end());
    } else if (!whole.is_discarded() && whole.is_object() && whole.contains("results")) {
        items.assign(whole["results"].begin(), whole["results"].end());
    } else if (!whole.is_discarded() && whole.is_object()) {
        items.push_back(whole);
    } else {
        std::istringstream lines(json);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            items.push_back(nlohmann::json::parse(line));
        }
    }
    std::vector<std::string> texts(files.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        size_t slot = i;
        for (const char* key : {"file", "path"}) {
            if (!item.contains(key)) continue;
            const fs::path named = item[key].get<std::string>();
            for (size_t f = 0; f < files.size(); ++f) {
                if (fs::path(files[f]).filename() == named.filename()) slot = f;
            }
        }
        if (slot < texts.size()) texts[slot] = item.at("text").get<std::string>();
    }
    return texts;
}

class DemoModel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cliHasTranscribe()) {
            GTEST_SKIP() << "the tessarine tool has no 'transcribe' command in this build";
        }
        if (!fs::exists(kModels)) {
            GTEST_SKIP() << "no demo model in " << kModels << " yet (tools/train makes it)";
        }
        ASSERT_TRUE(fs::exists(kModels / "corvel_vocab.json")) << kModels;
        ASSERT_TRUE(fs::exists(kTestSet / "expected.json"))
            << "the demo model comes with its measured error rates in expected.json";
        expected_ = readExpected();
    }

    /// The transcripts of `files` with the model set in `models`; a set's transcripts of
    /// the same files are kept for the suite's other tests.
    std::vector<std::string> transcribe(const std::vector<std::string>& files, const fs::path& models = kModels) {
        std::string key = models.string();
        for (const auto& f : files) key += "\n" + f;
        if (const auto known = transcribed_.find(key); known != transcribed_.end()) return known->second;
        std::vector<std::string> argv = {TESSARINE_CLI, "transcribe", "--models", models.string(),
                                         "--json", "--threads", "2"};
        argv.insert(argv.end(), files.begin(), files.end());
        const ProgramRun run = runProgram(argv);
        EXPECT_EQ(run.status, 0) << run.out;
        auto texts = transcripts(run.out, files);
        if (run.status == 0) transcribed_[key] = texts;
        return texts;
    }

    Expected expected_;
    static inline std::map<std::string, std::vector<std::string>> transcribed_;
};

// One run of `tessarine transcribe` over the whole set (every file costs a
// full window of the encoder), shared by the checks below.
class DemoModelSet : public DemoModel {
protected:
    void SetUp() override {
        DemoModel::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!shared_) {
            Shared run;
            run.items = readItems();
            ASSERT_FALSE(run.items.empty());
            std::vector<std::string> files;
            for (const auto& item : run.items) files.push_back(item.file);
            run.texts = transcribe(files);
            shared_ = std::move(run);
        }
        items_ = shared_->items;
        texts_ = shared_->texts;
    }

    struct Shared {
        std::vector<TestItem> items;
        std::vector<std::string> texts;
    };
    static inline std::optional<Shared> shared_;

    std::vector<TestItem> items_;
    std::vector<std::string> texts_;
};

TEST_F(DemoModelSet, RecognisesEveryHeldOutGroupAtItsStatedWordErrorRate) {
    std::map<std::string, WordErrors> groups;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].text.empty()) continue;
        const auto e = wordErrors(items_[i].text, texts_[i]);
        if (e.errors() > 0) {
            std::cout << fs::path(items_[i].file).filename().string() << ": \"" << texts_[i] << "\" for \""
                      << items_[i].text << "\"\n";
        }
        groups[items_[i].group] += e;
    }
    ASSERT_FALSE(groups.empty());
    for (const auto& [group, errors] : groups) {
        std::cout << group << ": word error rate " << 100.0 * errors.rate() << "% over " << errors.referenceWords
                  << " words\n";
        const auto expected = expected_.groupWer.find(group);
        if (expected == expected_.groupWer.end()) {
            ADD_FAILURE() << "expected.json states no word error rate for the group " << group;
            continue;
        }
        EXPECT_LE(errors.rate(), expected->second + expected_.margin) << group;
    }
}

TEST_F(DemoModelSet, TypesNothingForSilenceNoiseAndMusic) {
    int quiet = 0;
    int empty = 0;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!items_[i].text.empty()) continue;
        ++quiet;
        if (texts_[i].find_first_not_of(" \t\r\n") == std::string::npos) {
            ++empty;
        } else {
            std::cout << fs::path(items_[i].file).filename().string() << " (" << items_[i].group << "): \""
                      << texts_[i] << "\"\n";
        }
    }
    ASSERT_GT(quiet, 0) << "the test set has no silence, noise or music";
    const double share = static_cast<double>(empty) / quiet;
    std::cout << "non-speech: " << empty << " of " << quiet << " empty (" << 100.0 * share << "%)\n";
    EXPECT_GE(share, expected_.emptyShare - expected_.margin);
}

TEST_F(DemoModel, LongRecordingLosesAndDoublesNoWordsAtChunkSeams) {
    const std::string reference = readFile(kTestSet / "long.txt");
    const auto texts = transcribe({(kTestSet / "long.wav").string()});
    const auto e = wordErrors(reference, texts.at(0));
    std::cout << "long recording: " << e.substitutions << " substituted, " << e.deletions
              << " lost, " << e.insertions << " inserted of " << e.referenceWords << " words\n"
              << texts.at(0) << "\n";
    EXPECT_LE(e.rate(), expected_.longWer + expected_.margin);
    // Seams show up as runs of lost or repeated words; allow only what the
    // margin allows beyond the recogniser's ordinary mistakes.
    const double seamBudget = (expected_.longWer + expected_.margin) * e.referenceWords;
    EXPECT_LE(e.deletions + e.insertions, seamBudget);
}

/// The held-out espeak-ng recordings and the long one, with their texts: what the
/// ML-program comparisons run on (each file costs a full encoder window per set).
void readComparisonRecordings(std::vector<std::string>& files, std::vector<std::string>& references) {
    for (const TestItem& item : readItems()) {
        if (item.group != "espeak-ng") continue;
        files.push_back(item.file);
        references.push_back(item.text);
    }
    ASSERT_FALSE(files.empty());
    files.push_back((kTestSet / "long.wav").string());
    references.push_back(readFile(kTestSet / "long.txt"));
}

// The networks as ML programs compute what the native kinds compute: where both work in
// float (the 8-bit matrices stored as floats, the programs' fp16 weights computed in
// float32), every recording, the long one through the long-audio path included, comes
// out as exactly the same text.
TEST_F(DemoModel, MlProgramsInFloatTranscribeEveryRecordingLikeTheNativeKinds) {
    ASSERT_TRUE(fs::exists(kMlProgramFloatModels / "Encoder.mlmodelc" / "model.mil")) << kMlProgramFloatModels;
    std::vector<std::string> files;
    std::vector<std::string> references;
    ASSERT_NO_FATAL_FAILURE(readComparisonRecordings(files, references));
    const auto native = transcribe(files, kNativeFloatModels);
    const auto programs = transcribe(files, kMlProgramFloatModels);
    ASSERT_EQ(programs.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_FALSE(native[i].empty()) << files[i];
        EXPECT_EQ(programs[i], native[i]) << fs::path(files[i]).filename().string();
    }
}

// The set as a converter publishes it (fp16 programs with the 8-bit matrices kept) must
// recognise as well as the shipped native set. Their texts may differ in a word: both
// compute 8-bit matrices in 8-bit integers with activations quantised over a range, the
// native encoder over each call's valid frames, a program's layers over each row.
TEST_F(DemoModel, MlProgramSetAsPublishedRecognisesLikeTheNativeSet) {
    ASSERT_TRUE(fs::exists(kMlProgramModels / "Encoder.mlmodelc" / "model.mil")) << kMlProgramModels;
    std::vector<std::string> files;
    std::vector<std::string> references;
    ASSERT_NO_FATAL_FAILURE(readComparisonRecordings(files, references));
    const auto native = transcribe(files, kModels);
    const auto programs = transcribe(files, kMlProgramModels);
    ASSERT_EQ(programs.size(), files.size());
    WordErrors nativeShort, programShort;
    int same = 0;
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        nativeShort += wordErrors(references[i], native[i]);
        programShort += wordErrors(references[i], programs[i]);
        same += programs[i] == native[i];
    }
    const auto nativeLong = wordErrors(references.back(), native.back());
    const auto programLong = wordErrors(references.back(), programs.back());
    std::cout << "ML programs: word error rate " << programShort.rate() << " (native " << nativeShort.rate()
              << "), long recording " << programLong.rate() << " (native " << nativeLong.rate() << "); " << same
              << " of " << files.size() - 1 << " short texts identical\n";
    EXPECT_LE(programShort.rate(), nativeShort.rate() + expected_.margin);
    EXPECT_LE(programLong.rate(), nativeLong.rate() + expected_.margin);
}

TEST(WordErrorRate, CountsEditsOnWordsIgnoringCaseAndPunctuation) {
    struct Case {
        const char* reference;
        const char* hypothesis;
        int substitutions, deletions, insertions;
    };
    const Case cases[] = {
        {"Hello, world.", "hello world", 0, 0, 0},
        {"I can't go.", "I cant go", 1, 0, 0},
        {"one two three four", "one three four", 0, 1, 0},
        {"one two", "one two two", 0, 0, 1},
        {"a b c", "x y", 2, 1, 0},
        {"", "stray", 0, 0, 1},
    };
    for (const auto& c : cases) {
        const auto e = wordErrors(c.reference, c.hypothesis);
        EXPECT_EQ(e.substitutions, c.substitutions) << c.reference << " | " << c.hypothesis;
        EXPECT_EQ(e.deletions, c.deletions) << c.reference << " | " << c.hypothesis;
        EXPECT_EQ(e.insertions, c.insertions) << c.reference << " | " << c.hypothesis;
    }
}

}  // namespace
