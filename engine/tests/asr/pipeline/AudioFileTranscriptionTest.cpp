// Transcribing files: in memory or from disk, and the temporary storage of the latter.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <limits>
#include <optional>

#include "PipelineTestSupport.h"
#include "asr/ASRError.h"
#include "asr/chunking/DiskAudioSampleSource.h"
#include "audio/AudioConverter.h"
#include "shared/TemporaryFolder.h"
#include "testing/TestAudioFiles.h"
#include "testing/TestEnvironment.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace pipelinetest;
using testing::AudioFileType;

// Used on the folder TMPDIR points to, to show that a conversion left no visible file there,
// whether it succeeded, failed or was cancelled.
bool isEmptyFolder(const fs::path& folder) { return fs::is_empty(folder); }

// Gives each test one folder for its input files and another, set as TMPDIR, for what the code
// under test stores. Keeping them apart is what makes the emptiness checks meaningful.
class AudioFileTranscriptionTest : public ::testing::Test {
protected:
    void SetUp() override { testing::resetFrontEndProbe(); }

    /// `seconds` of coded audio written at `rate` with `channels`; its codes in `codes`.
    fs::path writeCoded(const std::string& name, double seconds, int rate, int channels, AudioFileType type,
                        std::vector<int>* codes = nullptr) {
        // Only whole frames get a code: 3.0 s / 0.08 s = 37.5 gives 37 codes. The resize below
        // then sets the exact duration, filling the uncoded rest with silence.
        const std::vector<int> c = testing::spacedCodes(static_cast<int>(seconds / 0.08));
        if (codes) *codes = c;
        std::vector<float> audio = testing::makeCodedAudio(c, rate);
        audio.resize(static_cast<std::size_t>(seconds * rate), 0.0f);
        const fs::path path = files_.path() / name;
        testing::writeAudioFile(path, testing::interleaved(audio, channels), rate, channels, type);
        return path;
    }

    ASRResult transcribe(AsrManager& manager, const fs::path& file, std::stop_token stop = {}) {
        TdtDecoderState state = TdtDecoderState::make(2);
        return manager.transcribe(file, state, std::nullopt, stop);
    }

    testing::TempDir files_;
    testing::TempDir temporary_;
    // Has to be declared after temporary_, whose path it reads while being built. Members are
    // destroyed in reverse, so this override is also gone before the folder object.
    testing::ScopedEnv tmpdir_{"TMPDIR", temporary_.path().string()};
};

// The preprocessor's valid length reveals which path was taken, since both paths must give the
// same text. The same 3 s file is used twice and only the configured threshold differs.
TEST_F(AudioFileTranscriptionTest, ShortFilesAreConvertedInMemoryLongOnesReadFromDisk) {
    std::vector<int> codes;
    const fs::path shortFile = writeCoded("short.flac", 3.0, 44100, 2, AudioFileType::flac, &codes);
    const auto manager = makeManager();
    EXPECT_EQ(transcribe(*manager, shortFile).text, testing::wordsOf(codes));
    // In memory, the single window is frame-aligned: 48000 -> 48640.
    EXPECT_EQ(testing::preprocessorAudioLengths(), std::vector<std::int64_t>{48640});

    // Above the threshold the file goes through the chunked path, which does not align.
    testing::resetFrontEndProbe();
    // Streaming is on with a threshold of 1000 samples, which the 48000 converted samples exceed.
    const auto fromDisk = makeManager(configWith(4, true, 1000));
    EXPECT_EQ(transcribe(*fromDisk, shortFile).text, testing::wordsOf(codes));
    EXPECT_EQ(testing::preprocessorAudioLengths(), std::vector<std::int64_t>{48000});
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));
}

TEST_F(AudioFileTranscriptionTest, LongFileFromDiskMatchesTheInMemoryTranscript) {
    std::vector<int> codes;
    const fs::path file = writeCoded("long.wav", 40.0, 48000, 2, AudioFileType::wav16, &codes);
    const auto manager = makeManager();
    const std::shared_ptr<ProgressStream> stream = manager->transcriptionProgressStream();
    const ASRResult fromDisk = transcribe(*manager, file);
    EXPECT_EQ(fromDisk.text, testing::wordsOf(codes));
    EXPECT_DOUBLE_EQ(fromDisk.duration, 40.0);
    const StreamContents progress = drain(*stream);
    // At least the starting 0, one value in between and the final 1. How many chunks 40 s takes is
    // deliberately left open.
    ASSERT_GE(progress.values.size(), 3U);
    EXPECT_EQ(progress.values.front(), 0.0);
    EXPECT_EQ(progress.values.back(), 1.0);
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));

    const ASRConfig& d = ASRConfig::defaults();
    // The false after the 4 turns streaming from disk off, so this file is converted in memory
    // whatever its length. The transcript must not depend on where the samples were kept.
    const auto inMemory = makeManager(ASRConfig(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, 4, false,
                                                d.streamingThreshold, true, false));
    EXPECT_EQ(transcribe(*inMemory, file).text, fromDisk.text);
}

// 4000 samples lie above the threshold of 1000, so the file is staged on disk, but below the
// minimum of 4800. The error must equal the one for samples in memory, and the staged file must be
// gone.
TEST_F(AudioFileTranscriptionTest, TooShortFileFromDiskFailsAndLeavesNothingBehind) {
    const fs::path file = files_.path() / "blip.wav";
    testing::writeAudioFile(file, std::vector<float>(4000, 0.1f), 16000, 1, AudioFileType::wav16);
    const auto manager = makeManager(configWith(4, true, 1000));
    expectASRError([&] { transcribe(*manager, file); }, ASRError::Kind::invalidAudioData,
                   "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));
}

TEST_F(AudioFileTranscriptionTest, UnreadableFilesFailWithLibsndfilesError) {
    const fs::path garbage = files_.path() / "garbage.ogg";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(garbage) << std::string(5000, 'x');
    for (const bool streaming : {true, false}) {
        const ASRConfig& d = ASRConfig::defaults();
        const auto manager = makeManager(ASRConfig(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, 4, streaming, 1000,
                                                   true, false));
        // The error domain tells the causes apart: content that cannot be decoded is libsndfile's
        // error, a file that does not exist is the system's. Both must hold with streaming on and
        // off.
        const std::pair<fs::path, std::string> rows[] = {{garbage, "libsndfile"}, {files_.path() / "absent.wav", "POSIX"}};
        for (const auto& [path, domain] : rows) {
            try {
                transcribe(*manager, path);
                ADD_FAILURE() << path;
            } catch (const SystemError& e) {
                EXPECT_EQ(e.domain(), domain);
            }
        }
    }
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));
}

TEST_F(AudioFileTranscriptionTest, DiskSourceHoldsTheConvertedSamplesWithoutAVisibleFile) {
    const fs::path file = writeCoded("stereo.flac", 5.0, 44100, 2, AudioFileType::flac);
    const auto source = DiskAudioSampleSource::convert(file, 16000);
    // Checked while the source is still alive: it has a path, but no entry for it appears in the
    // folder.
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));
    EXPECT_EQ(source->temporaryPath().parent_path(), temporary_.path());

    // Block-wise conversion gives what converting the whole file at once gives.
    const std::vector<float> whole = AudioConverter().resampleAudioFile(file);
    ASSERT_EQ(source->sampleCount(), static_cast<std::int64_t>(whole.size()));
    // Ten elements longer than the audio and filled with 7, a marker that shows whether anything
    // is written beyond the last sample.
    std::vector<float> copied(whole.size() + 10, 7.0f);
    // Asks for ten samples more than exist. Only the existing ones are copied, so the end of the
    // buffer keeps its 7.
    source->copySamples(copied, 0, static_cast<std::int64_t>(whole.size()) + 10);
    for (std::size_t i = 0; i < whole.size(); i += 101) ASSERT_NEAR(copied[i], whole[i], 1e-6) << i;
    EXPECT_EQ(copied.back(), 7.0f);

    // Ranges behave like the in-memory source.
    std::vector<float> range(4, 0.0f);
    // Starts two samples before the end and asks for four: two are copied and the other two
    // elements stay 0.
    source->copySamples(range, static_cast<std::int64_t>(whole.size()) - 2, 4);
    EXPECT_EQ(range, (std::vector<float>{whole[whole.size() - 2], whole.back(), 0.0f, 0.0f}));
    std::vector<float> none(2, 0.0f);
    // A negative start is accepted when the count is 0, and a start exactly at the end copies
    // nothing.
    source->copySamples(none, -5, 0);
    source->copySamples(none, static_cast<std::int64_t>(whole.size()), 2);
    EXPECT_EQ(none, (std::vector<float>{0, 0}));
}

TEST_F(AudioFileTranscriptionTest, DiskSourceReportsWhereItCannotStoreAndStopsWhenAsked) {
    // Written first, because the size limit set below applies to the whole process and would stop
    // this file from being written too.
    const fs::path file = writeCoded("a.wav", 2.0, 16000, 1, AudioFileType::wav16);
    std::stop_source cancel;
    cancel.request_stop();
    EXPECT_THROW(DiskAudioSampleSource::convert(file, 16000, cancel.get_token()), CancellationError);
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));

    // A file-size limit of 0 makes every write of the temporary file fail.
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. When it is
    // ignored, the write fails with EFBIG instead, which is the "File too large" expected below.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = previous;
    // Only the soft limit drops to 0. The hard limit stays, so an unprivileged process can raise
    // the soft one again afterwards.
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    try {
        DiskAudioSampleSource::convert(file, 16000);
        ADD_FAILURE() << "a full disk went unnoticed";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::fileAccessFailed);
        EXPECT_EQ(e.file().parent_path(), temporary_.path());
        EXPECT_TRUE(e.description().ends_with(": File too large")) << e.description();
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    // Restored after the limit, so that no write can meet the default action while the limit is
    // still 0.
    std::signal(SIGXFSZ, previousHandler);
}

TEST_F(AudioFileTranscriptionTest, LongFilesAreStagedOnDiskNotInMemory) {
    // /dev/shm is memory (tmpfs) wherever it exists; the converted samples of an
    // hour of audio would take 230 MB of RAM there.
    if (isMemoryBacked("/dev/shm") != true) GTEST_SKIP() << "/dev/shm is not a memory file system here";
    const testing::TempDir inMemory("/dev/shm");
    testing::TempDir cache;
    struct Row {
        const char* name;
        // Empty means that TMPDIR is not set at all, which differs from naming a folder that does
        // not exist. Both lead to the cache folder.
        std::optional<std::string> tmpdir;
        fs::path expected;
    };
    const Row rows[] = {
        {"TMPDIR on disk", temporary_.path().string(), temporary_.path()},
        {"TMPDIR in memory: the cache folder", inMemory.path().string(), cache.path()},
        {"TMPDIR missing: the cache folder", (files_.path() / "no-such-folder").string(), cache.path()},
        {"no TMPDIR", std::nullopt, cache.path()},
    };
    testing::ScopedEnv xdgCache("XDG_CACHE_HOME", cache.path().string());
    const fs::path file = writeCoded("a.wav", 1.0, 16000, 1, AudioFileType::wav16);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Overrides the fixture's TMPDIR for this row only, as it goes out of scope before the
        // next one.
        testing::ScopedEnv tmpdir("TMPDIR", row.tmpdir);
        EXPECT_EQ(diskBackedTemporaryFolder(), row.expected);
        // Converts a real file as well, to show that the source uses the folder chosen by
        // diskBackedTemporaryFolder().
        EXPECT_EQ(DiskAudioSampleSource::convert(file, 16000)->temporaryPath().parent_path(), row.expected);
    }
}

TEST_F(AudioFileTranscriptionTest, AudioThatIsNotNumbersIsAnError) {
    const auto manager = makeManager();
    std::vector<float> samples(32000, 0.1f);
    // The file cases below fail with a different exception type: samples passed directly give an
    // ASRError, while a file gives a SystemError with the domain "AudioFile".
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    TdtDecoderState state = TdtDecoderState::make(2);
    try {
        manager->transcribe(std::span<const float>(samples), state, std::nullopt);
        ADD_FAILURE() << "NaN accepted";
    } catch (const ASRError& e) {
        EXPECT_EQ(e.description(),
                  "ASR processing failed: Audio holds samples that are not finite numbers (NaN or infinity)");
    }
    // Made finite again so that the infinity in the very last sample is the only reason left to
    // fail, which shows that the check reaches the end of the audio.
    samples[100] = 0.1f;
    samples[31999] = std::numeric_limits<float>::infinity();
    EXPECT_THROW(manager->transcribe(std::span<const float>(samples), state, std::nullopt), ASRError);

    // From a file, short (in memory) or long (from disk).
    for (double seconds : {2.0, 40.0}) {
        std::vector<float> audio(static_cast<std::size_t>(seconds * 16000), 0.1f);
        // Placed in the middle, at sample 16000 of the short file and 320000 of the long one, so
        // for the long file it lies well beyond the first window.
        audio[audio.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        const fs::path path = files_.path() / "nan.wav";
        // Float samples are needed because 16-bit integers cannot represent NaN.
        testing::writeAudioFile(path, audio, 16000, 1, AudioFileType::wavFloat);
        try {
            transcribe(*manager, path);
            ADD_FAILURE() << seconds << " s of NaN accepted";
        } catch (const SystemError& e) {
            EXPECT_EQ(e.domain(), "AudioFile") << seconds;
        }
    }
}

}  // namespace
}  // namespace tessarine
