/*
 * Runs the built tool's bench command and checks its exit status and output. The fixture gives
 * each test its own temporary home folder, which also holds the model sets. figuresOf() turns
 * standard output into one map per line, and the tests reduce those maps to a set of names,
 * checking the numbers on the way, then compare the set with the expected one.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "ToolProcess.h"
#include "testing/TestEnvironment.h"

namespace tessarine::cli {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;

const char* const kTool = TESSARINE_TOOL_PATH;

using Figure = std::map<std::string, std::string>;

/// Every line of `out` as key=value pairs; fails the test on a line that is not.
std::vector<Figure> figuresOf(const std::string& out) {
    std::vector<Figure> figures;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Figure f;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            const auto eq = word.find('=');
            // Key and value must both be non-empty: ms=3.5 passes, while =3.5 and ms= fail.
            // EXPECT_TRUE does not leave the function, so the remaining words are still read, and
            // the next check keeps a word without an equals sign out of the map.
            EXPECT_TRUE(eq != std::string::npos && eq > 0 && eq + 1 < word.size()) << line;
            if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
        }
        EXPECT_TRUE(f.contains("figure")) << line;
        figures.push_back(f);
    }
    return figures;
}

class BenchCommandTest : public ::testing::Test {
protected:
    // Points HOME and TMPDIR at the test's own folder, so paths the tool takes from them stay
    // inside it.
    Outcome run(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "bench");
        return testing::runProgram(kTool, arguments,
                                   {"HOME=" + home_.path().string(), "TMPDIR=" + home_.path().string(), "PATH=/usr/bin:/bin"});
    }
    // Lies inside home_, so runs within one test share the sets and another test starts without
    // them.
    fs::path models() const { return home_.path() / "bench-models"; }

    tessarine::testing::TempDir home_;
};

TEST_F(BenchCommandTest, PrintsEveryFigureAsKeyValueLines) {
    const Outcome o = run({"--small", "--repeat", "1", "--threads", "1", "--models", models().string()});
    ASSERT_EQ(o.status, 0) << o.err;
    // A set, so neither the order of the lines nor a repeated line matters.
    std::set<std::string> seen;
    for (Figure& f : figuresOf(o.out)) {
        // Indexing a missing key yields an empty string, which std::stod rejects with an
        // exception, so a line that lacks its number fails the test too.
        const std::string& name = f["figure"];
        if (name == "encoder") {
            seen.insert("encoder " + f["precision"] + " " + f["audio_s"]);
            EXPECT_GT(std::stod(f["ms"]), 0.0);
        } else if (name == "encoder_bound") {
            seen.insert("encoder_bound " + f["audio_s"]);
            EXPECT_GT(std::stod(f["ms"]), 0.0);
            EXPECT_GT(std::stod(f["encoder_ratio"]), 0.0);
        } else if (name == "joint_step" && f["precision"] == "int8") {
            // Native lines name the output layer's form; an ML program computes
            // its joint as the program says.
            if (f.contains("output")) seen.insert("joint_step int8 " + f["output"]);
            EXPECT_GT(std::stod(f["us"]), 0.0);
        } else if (name == "decoder_step" || name == "joint_step") {
            // The int8 joint lines do not get here: the branch above takes them and records their
            // output form. Without that order they would add "joint_step int8", which is not in
            // the expected set.
            seen.insert(name + " " + f["precision"]);
            EXPECT_GT(std::stod(f["us"]), 0.0);
        } else if (name == "transcribe") {
            seen.insert("transcribe " + f["audio_s"]);
        } else if (name == "peak_rss") {
            seen.insert("peak_rss");
            // A loose lower bound that catches a zero or a wrong unit without depending on the
            // machine.
            EXPECT_GT(std::stod(f["mb"]), 1.0);
        }
    }
    const std::set<std::string> expected = {
        "encoder float32 15", "encoder float32 3", "encoder bfloat16 15", "encoder bfloat16 3",
        "encoder int8 15",    "encoder int8 3",    "encoder int4 15",     "encoder int4 3",
        "encoder_bound 15",   "encoder_bound 3",
        "decoder_step float32", "decoder_step int8", "joint_step float32", "joint_step int8 screened", "joint_step int8 full",
        "peak_rss",           "transcribe 15",     "transcribe 60"};
    // Equality works both ways: a missing combination fails, and so does an unexpected precision
    // or length. Figures with names not handled above are ignored.
    EXPECT_EQ(seen, expected);

    // The sets are kept and reused: a second run writes nothing.
    const Outcome again = run({"--small", "--repeat", "1", "--threads", "1", "--figures", "joint_step", "--models",
                               models().string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("writing"), std::string::npos) << again.err;
}

// Real time: only when asked for, with dictations short enough for a test (16 s
// is just over one recognition window, which is then recognised while recording).
TEST_F(BenchCommandTest, ReleaseToPasteFeedsDictationsInRealTime) {
    const Outcome o = run({"--small", "--repeat", "1", "--threads", "1", "--figures", "release_to_paste",
                           "--dictations", "2,16", "--models", models().string()});
    ASSERT_EQ(o.status, 0) << o.err;
    std::set<std::string> seen;
    for (Figure& f : figuresOf(o.out)) {
        if (f["figure"] != "release_to_paste") continue;
        seen.insert(f["audio_s"] + " " + f["recognised"]);
        EXPECT_GT(std::stod(f["ms"]), 0.0);
        // At least 80% of the audio has to count as speech: more than 1.6 s of the 2 s dictation
        // and more than 12.8 s of the 16 s one.
        EXPECT_GT(std::stod(f["speech_s"]), std::stod(f["audio_s"]) * 0.8) << "the test audio was taken for silence";
        // Only the 16 s dictation recognised while recording fills a window before release, so it
        // reports 1; the 2 s one is too short, and after_release starts no window early, so those
        // report 0.
        const bool background = f["audio_s"] == "16" && f["recognised"] == "while_recording";
        EXPECT_EQ(f["background_windows"], background ? "1" : "0") << f["audio_s"] << " " << f["recognised"];
    }
    EXPECT_EQ(seen, (std::set<std::string>{"2 while_recording", "2 after_release", "16 while_recording",
                                           "16 after_release"}));
}

TEST_F(BenchCommandTest, RejectsUnknownNamesAndCounts) {
    // Covers an unknown precision, a list whose second name is unknown, zero counts, a non-number,
    // an option without its value and an unknown option. Each has to leave standard output empty,
    // so a script reading figures gets none from a bad call.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--precisions", "int3"}, {"--figures", "encoder,speed"}, {"--threads", "0"},
          {"--repeat", "x"}, {"--threads"}, {"--dictations", "0"}, {"--frobnicate"}}) {
        const Outcome o = run(arguments);
        EXPECT_EQ(o.status, 2) << arguments.front();
        EXPECT_TRUE(o.out.empty());
        EXPECT_NE(o.err.find("Usage: tessarine bench"), std::string::npos);
    }
}

}  // namespace
}  // namespace tessarine::cli
