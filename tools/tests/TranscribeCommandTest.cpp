/*
 * Runs the command-line tool as a child process and judges it from outside, by exit status,
 * standard output, standard error and the files it leaves. The fixture lays out a private data
 * home, temporary folder and model set, and its environment points the tool at them. Tests make
 * audio from known codes, so the expected transcript is known before the tool starts. Most go
 * through run(), which waits for the tool to end; the FIFO test spawns the child itself because it
 * must signal it while it runs. Exit status 1 stands for a failed transcription, 2 for bad usage.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ProjectVersion.h"
#include "ToolProcess.h"
#include "testing/StandInFrontEnd.h"
#include "testing/TestAudioFiles.h"
#include "testing/TestEnvironment.h"

namespace tessarine::cli {
namespace {

namespace fs = std::filesystem;
using tessarine::testing::AudioFileType;
using testing::Outcome;

const char* const kTool = TESSARINE_TOOL_PATH;
const char* const kStandInTool = TESSARINE_STAND_IN_TOOL_PATH;

// A final newline adds no empty entry: "a\nb\n" gives two lines and "" gives none, so comparing
// the whole vector also catches stray or missing lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class TranscribeCommandTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a test may damage its model set without
    // affecting the others. The temporary folder must exist beforehand because TMPDIR names it and
    // tests list it afterwards.
    void SetUp() override {
        fs::create_directories(dataHome());
        fs::create_directories(temporary());
        tessarine::testing::writeStandInModelSet(modelFolder());
    }

    fs::path dataHome() const { return base_.path() / "data"; }
    fs::path temporary() const { return base_.path() / "tmp"; }
    // The tool looks here when --models is absent. The path has to follow from XDG_DATA_HOME as
    // set in environment(), or the tool would miss the set written by SetUp.
    fs::path modelFolder() const { return dataHome() / "Tessarine" / "Models" / "corvel-tdt-0.6b-v3"; }

    // The child gets these variables and no others, so settings of the account that runs the tests
    // cannot change a result.
    std::vector<std::string> environment() const {
        // No hub is reachable: a transcription must not need one.
        return {"HOME=" + base_.path().string(), "XDG_DATA_HOME=" + dataHome().string(), "TMPDIR=" + temporary().string(),
                "PATH=/usr/bin:/bin", "REGISTRY_URL=http://127.0.0.1:9"};
    }

    Outcome run(const std::vector<std::string>& arguments, const char* tool = kStandInTool) const {
        std::vector<std::string> all = {"transcribe"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return testing::runProgram(tool, all, environment());
    }

    /// `seconds` of coded audio at `rate` with `channels`; returns its path, its words in `words`.
    fs::path audioFile(const std::string& name, double seconds, int rate, int channels, AudioFileType type,
                       std::string* words = nullptr) {
        // One code covers 0.08 s, and the cast drops a partial one: 1.0 s gives 12.5, hence 12
        // codes.
        const std::vector<int> codes = tessarine::testing::spacedCodes(static_cast<int>(seconds / 0.08));
        if (words) *words = tessarine::testing::wordsOf(codes);
        std::vector<float> audio = tessarine::testing::makeCodedAudio(codes, rate);
        // Brings the signal to the exact length asked for, with silence at the end where the codes
        // fall short. At 16000 Hz, 2.0 s is 32000 samples, which lets a test compare the reported
        // duration for equality. This comes before interleaving, while one element is still one
        // frame.
        audio.resize(static_cast<std::size_t>(seconds * rate), 0.0f);
        const fs::path path = base_.path() / name;
        tessarine::testing::writeAudioFile(path, tessarine::testing::interleaved(audio, channels), rate, channels, type);
        return path;
    }

    tessarine::testing::TempDir base_;
};

TEST_F(TranscribeCommandTest, PrintsTheTextOfEachFileInOrder) {
    std::string wavWords, flacWords, oggWords;
    const fs::path wav = audioFile("speech.wav", 2.0, 16000, 1, AudioFileType::wav16, &wavWords);
    const fs::path flac = audioFile("speech.flac", 3.0, 44100, 2, AudioFileType::flac, &flacWords);
    const fs::path ogg = audioFile("speech.ogg", 4.0, 48000, 1, AudioFileType::oggVorbis, &oggWords);
    // The three files differ in container, rate and channel count, and the options follow the
    // paths, so this also covers options placed after the files.
    const Outcome outcome = run({wav.string(), flac.string(), ogg.string(), "--threads", "2", "--language", "en"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(linesOf(outcome.out), (std::vector<std::string>{wavWords, flacWords, oggWords}));
    // Audio this short must give no progress lines; the 35 s test covers the case that does.
    EXPECT_FALSE(contains(outcome.err, "Transcribing")) << outcome.err;
}

TEST_F(TranscribeCommandTest, JsonCarriesTheResultWithItsKeys) {
    std::string words;
    const fs::path wav = audioFile("speech.wav", 2.0, 16000, 1, AudioFileType::wavFloat, &words);
    const Outcome outcome = run({"--json", wav.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto lines = linesOf(outcome.out);
    ASSERT_EQ(lines.size(), 1U);
    const nlohmann::json result = nlohmann::json::parse(lines[0]);
    std::set<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.insert(key);
    // Comparing whole sets fails on an extra key as well as on a missing one, so a new key in the
    // output needs a change here.
    EXPECT_EQ(keys, (std::set<std::string>{"text", "confidence", "duration", "processingTime", "tokenTimings"}));
    EXPECT_EQ(result["text"], words);
    EXPECT_EQ(result["duration"], 2.0);
    // Fatal on purpose: the lines below index element 0, which an empty array does not have.
    ASSERT_FALSE(result["tokenTimings"].empty());
    std::set<std::string> timingKeys;
    for (const auto& [key, value] : result["tokenTimings"][0].items()) timingKeys.insert(key);
    EXPECT_EQ(timingKeys, (std::set<std::string>{"token", "tokenId", "startTime", "endTime", "confidence"}));
    // The token keeps its leading space.
    EXPECT_EQ(result["tokenTimings"][0]["token"], " one");
}

TEST_F(TranscribeCommandTest, ReportsEachFailedFileAndGoesOn) {
    std::string words;
    const fs::path corrupt = base_.path() / "corrupt.wav";
    std::ofstream(corrupt) << "RIFF1234WAVEfmt definitely not a header, nor any audio";
    // 0.2 s is 3200 samples at 16 kHz, below the 300 ms minimum of 4800, so the file decodes but
    // is refused for its length.
    const fs::path tooShort = audioFile("blip.wav", 0.2, 16000, 1, AudioFileType::wav16);
    const fs::path good = audioFile("good.flac", 2.0, 22050, 1, AudioFileType::flac, &words);
    const Outcome outcome = run({corrupt.string(), tooShort.string(), good.string(), (base_.path() / "absent.ogg").string()});
    // One failure is enough for status 1, even though the good file was transcribed and printed.
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(linesOf(outcome.out), std::vector<std::string>{words});
    const auto errors = linesOf(outcome.err);
    // Failures sit before and after the good file, so three errors in argument order show that the
    // tool went on each time. Only the length message is compared in full; for the other two the
    // test fixes just the prefix with the path.
    ASSERT_EQ(errors.size(), 3U) << outcome.err;
    EXPECT_TRUE(errors[0].starts_with("tessarine transcribe: " + corrupt.string() + ": ")) << errors[0];
    EXPECT_EQ(errors[1], "tessarine transcribe: " + tooShort.string() +
                             ": Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    EXPECT_TRUE(errors[2].starts_with("tessarine transcribe: " + (base_.path() / "absent.ogg").string() + ": "))
        << errors[2];
}

TEST_F(TranscribeCommandTest, LongAudioShowsProgressAndLeavesNoTemporaryFiles) {
    std::string words;
    const fs::path wav = audioFile("lecture.wav", 35.0, 16000, 1, AudioFileType::wav16, &words);
    const Outcome outcome = run({wav.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(linesOf(outcome.out), std::vector<std::string>{words});
    const auto progress = linesOf(outcome.err);
    // Guards front() and back(), which are undefined on an empty vector, and asks for at least one
    // step between 0% and 100%.
    ASSERT_GE(progress.size(), 3U) << outcome.err;
    EXPECT_EQ(progress.front(), "Transcribing lecture.wav: 0%");
    EXPECT_EQ(progress.back(), "Transcribing lecture.wav: 100%");
    EXPECT_TRUE(fs::is_empty(temporary()));
}

TEST_F(TranscribeCommandTest, MissingModelsFailWithAHint) {
    const fs::path wav = audioFile("speech.wav", 1.0, 16000, 1, AudioFileType::wav16);
    // Without this one file the default set counts as incomplete. It stays missing for the rest of
    // the test, so the later success with --models can only come from the folder named there.
    fs::remove(modelFolder() / "corvel_vocab.json");
    const Outcome outcome = run({wav.string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_TRUE(contains(outcome.err, "no complete Corvel model set in " + modelFolder().string())) << outcome.err;
    EXPECT_TRUE(contains(outcome.err, "tessarine models fetch")) << outcome.err;

    // --models names a set elsewhere.
    const fs::path elsewhere = base_.path() / "models" / "corvel-tdt-0.6b-v3";
    tessarine::testing::writeStandInModelSet(elsewhere);
    EXPECT_EQ(run({"--models", elsewhere.string(), wav.string()}).status, 0);
}

TEST_F(TranscribeCommandTest, ModelsFolderIsTheFolderNamedAndIsNeverChanged) {
    const fs::path wav = audioFile("speech.wav", 1.0, 16000, 1, AudioFileType::wav16);
    const fs::path elsewhere = base_.path() / "elsewhere";
    // A complete set beside the named folder is not the named folder.
    tessarine::testing::writeStandInModelSet(elsewhere / "corvel-tdt-0.6b-v3");
    fs::create_directories(elsewhere / "empty");
    // The default folder still holds a complete set here, so the failure shows that the tool falls
    // back neither to it nor to the sibling.
    const Outcome sibling = run({"--models", (elsewhere / "empty").string(), wav.string()});
    EXPECT_EQ(sibling.status, 1);
    EXPECT_TRUE(contains(sibling.err, "no complete Corvel model set in " + (elsewhere / "empty").string()))
        << sibling.err;

    // A set under a name of the user's own is used as it is.
    const fs::path mine = elsewhere / "mymodel";
    tessarine::testing::writeStandInModelSet(mine);
    EXPECT_EQ(run({"--models", mine.string(), wav.string()}).status, 0);

    // A damaged one is reported, and nothing in it is deleted or replaced.
    std::ofstream(mine / "notes.txt") << "mine";
    // The odd size serves as a marker: if the tool repaired or replaced the file, the check for
    // 100 bytes below would fail, and if it cleared the folder, notes.txt would be gone.
    fs::resize_file(mine / "Decoder.mlmodelc" / "coremldata.bin", 100);
    const Outcome damaged = run({"--models", mine.string(), wav.string()});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_TRUE(contains(damaged.err, (mine / "Decoder.mlmodelc" / "coremldata.bin").string())) << damaged.err;
    EXPECT_TRUE(fs::exists(mine / "notes.txt"));
    EXPECT_EQ(fs::file_size(mine / "Decoder.mlmodelc" / "coremldata.bin"), 100U);
}

TEST_F(TranscribeCommandTest, AudioArrivesThroughStandardInputPipesAndFifos) {
    std::string words;
    // The content is FLAC despite the .wav name. Only the bytes go through the pipe, so the tool
    // has to recognise the format from them.
    const fs::path wav = audioFile("speech.wav", 2.0, 16000, 1, AudioFileType::flac, &words);
    std::ifstream in(wav, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    for (const char* name : {"-", "/dev/stdin"}) {
        SCOPED_TRACE(name);
        const Outcome piped = testing::runProgram(kStandInTool, {"transcribe", name}, environment(), bytes);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(linesOf(piped.out), std::vector<std::string>{words});
    }
    EXPECT_TRUE(fs::is_empty(temporary()));

    // A FIFO nobody writes to: Ctrl-C ends the wait.
    const fs::path fifo = base_.path() / "audio.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Spawned directly because runProgram returns only after the child has ended, while this test
    // needs its pid during the wait.
    const testing::Child child = testing::spawnProgram(kStandInTool, {"transcribe", fifo.string()}, environment());
    // Interrupt once the tool waits on the FIFO (after loading the models).
    const fs::path descriptors = "/proc/" + std::to_string(child.pid) + "/fd";
    // Looks for the FIFO among the links in the child's descriptor folder. A descriptor is listed
    // only once its open has returned, so a tool blocked inside open would not be seen. The error
    // code makes a folder that cannot be opened count as "not yet" instead of throwing.
    auto holdsFifo = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(descriptors, ec)) {
            if (fs::read_symlink(entry.path(), ec) == fifo) return true;
        }
        return false;
    };
    // Polls for up to 60 s (600 times 100 ms). The signal is sent even if the FIFO never shows up,
    // and the checks below then decide.
    for (int i = 0; i < 600 && !holdsFifo(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(child.pid, SIGINT);
    int status = -1;
    // Gives the tool about 20 s to end. WNOHANG returns 0 while it runs; once it returns the pid,
    // the child is reaped and status holds its result.
    for (int i = 0; i < 200 && ::waitpid(child.pid, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // For a child already reaped this call returns -1 and leaves status alone, so only one still
    // running is killed. The failure is non-fatal, so the pipes are closed either way.
    if (::waitpid(child.pid, &status, WNOHANG) == 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
        ADD_FAILURE() << "the tool did not end on SIGINT while waiting on a FIFO";
    }
    ::close(child.out);
    ::close(child.err);
    // 130 is 128 plus SIGINT's number, 2. WIFEXITED also demands that the tool handled the signal
    // and exited by itself, since death by the signal would not count as an exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
}

TEST_F(TranscribeCommandTest, ThreadCountsAboveTheCoresAreCapped) {
    std::string words;
    const fs::path wav = audioFile("speech.wav", 1.0, 16000, 1, AudioFileType::wav16, &words);
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The second value is larger than a 64-bit integer can hold, so it must be capped like the
    // first and not rejected as a bad number. The warning repeats the count as typed.
    for (const char* threads : {"100000", "99999999999999999999"}) {
        const Outcome outcome = run({"--threads", threads, wav.string()});
        EXPECT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(linesOf(outcome.out), std::vector<std::string>{words});
        EXPECT_TRUE(contains(outcome.err, std::string("--threads ") + threads + " is more than the " +
                                              std::to_string(cores) + " CPU cores of this machine; using " +
                                              std::to_string(cores)))
            << outcome.err;
    }
}

TEST_F(TranscribeCommandTest, BadArgumentsAreUsageErrors) {
    // No a.wav exists, so status 2 instead of 1 shows that the arguments are rejected before any
    // file is opened. The empty row stands for a call without files.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--threads", "0", "a.wav"},
        {"--threads", "two", "a.wav"},
        {"--language", "ja", "a.wav"},
        {"--models"},
        {"--loud", "a.wav"},
    };
    for (const auto& arguments : rows) {
        const Outcome outcome = run(arguments, kTool);
        EXPECT_EQ(outcome.status, 2) << (arguments.empty() ? "" : arguments.front());
        EXPECT_TRUE(contains(outcome.err, "Usage: tessarine transcribe")) << outcome.err;
    }
    const Outcome help = run({"--help"}, kTool);
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(contains(help.out, modelFolder().string())) << help.out;

    // These two bypass run(), which would put "transcribe" in front and test the subcommand's
    // options instead of the tool's own.
    const Outcome version = testing::runProgram(kTool, {"--version"}, environment());
    EXPECT_EQ(version.out, std::string("tessarine ") + VESPERLY_VERSION + "\n");
    const Outcome overview = testing::runProgram(kTool, {"--help"}, environment());
    EXPECT_TRUE(contains(overview.out, "transcribe")) << overview.out;
}

}  // namespace
}  // namespace tessarine::cli
