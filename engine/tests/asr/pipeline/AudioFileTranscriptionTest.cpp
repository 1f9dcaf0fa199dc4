// Transcribing files: in memory or from disk, and the temporary storage of the latter.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>

#include "PipelineTestSupport.h"
#include "asr/ASRError.h"
#include "asr/chunking/DiskAudioSampleSource.h"
#include "audio/AudioConverter.h"
#include "testing/TestAudioFiles.h"
#include "testing/TestEnvironment.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using namespace pipelinetest;
using testing::AudioFileType;

bool isEmptyFolder(const fs::path& folder) { return fs::is_empty(folder); }

class AudioFileTranscriptionTest : public ::testing::Test {
protected:
    void SetUp() override { testing::resetFrontEndProbe(); }

    /// `seconds` of coded audio written at `rate` with `channels`; its codes in `codes`.
    fs::path writeCoded(const std::string& name, double seconds, int rate, int channels, AudioFileType type,
                        std::vector<int>* codes = nullptr) {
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
    testing::ScopedEnv tmpdir_{"TMPDIR", temporary_.path().string()};
};

TEST_F(AudioFileTranscriptionTest, ShortFilesAreConvertedInMemoryLongOnesReadFromDisk) {
    std::vector<int> codes;
    const fs::path shortFile = writeCoded("short.flac", 3.0, 44100, 2, AudioFileType::flac, &codes);
    const auto manager = makeManager();
    EXPECT_EQ(transcribe(*manager, shortFile).text, testing::wordsOf(codes));
    // In memory, the single window is frame-aligned: 48000 -> 48640.
    EXPECT_EQ(testing::preprocessorAudioLengths(), std::vector<std::int64_t>{48640});

    // Above the threshold the file goes through the chunked path, which does not align.
    testing::resetFrontEndProbe();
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
    ASSERT_GE(progress.values.size(), 3U);
    EXPECT_EQ(progress.values.front(), 0.0);
    EXPECT_EQ(progress.values.back(), 1.0);
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));

    const ASRConfig& d = ASRConfig::defaults();
    const auto inMemory = makeManager(ASRConfig(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, 4, false,
                                                d.streamingThreshold, true, false));
    EXPECT_EQ(transcribe(*inMemory, file).text, fromDisk.text);
}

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
    std::ofstream(garbage) << std::string(5000, 'x');
    for (const bool streaming : {true, false}) {
        const ASRConfig& d = ASRConfig::defaults();
        const auto manager = makeManager(ASRConfig(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, 4, streaming, 1000,
                                                   true, false));
        for (const fs::path& path : {garbage, files_.path() / "absent.wav"}) {
            try {
                transcribe(*manager, path);
                ADD_FAILURE() << path;
            } catch (const SystemError& e) {
                EXPECT_EQ(e.domain(), "libsndfile");
            }
        }
    }
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));
}

TEST_F(AudioFileTranscriptionTest, DiskSourceHoldsTheConvertedSamplesWithoutAVisibleFile) {
    const fs::path file = writeCoded("stereo.flac", 5.0, 44100, 2, AudioFileType::flac);
    const auto source = DiskAudioSampleSource::convert(file, 16000);
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));
    EXPECT_EQ(source->temporaryPath().parent_path(), temporary_.path());

    // Block-wise conversion gives what converting the whole file at once gives.
    const std::vector<float> whole = AudioConverter().resampleAudioFile(file);
    ASSERT_EQ(source->sampleCount(), static_cast<std::int64_t>(whole.size()));
    std::vector<float> copied(whole.size() + 10, 7.0f);
    source->copySamples(copied, 0, static_cast<std::int64_t>(whole.size()) + 10);
    for (std::size_t i = 0; i < whole.size(); i += 101) ASSERT_NEAR(copied[i], whole[i], 1e-6) << i;
    EXPECT_EQ(copied.back(), 7.0f);

    // Ranges behave like the in-memory source.
    std::vector<float> range(4, 0.0f);
    source->copySamples(range, static_cast<std::int64_t>(whole.size()) - 2, 4);
    EXPECT_EQ(range, (std::vector<float>{whole[whole.size() - 2], whole.back(), 0.0f, 0.0f}));
    std::vector<float> none(2, 0.0f);
    source->copySamples(none, -5, 0);
    source->copySamples(none, static_cast<std::int64_t>(whole.size()), 2);
    EXPECT_EQ(none, (std::vector<float>{0, 0}));
}

TEST_F(AudioFileTranscriptionTest, DiskSourceReportsWhereItCannotStoreAndStopsWhenAsked) {
    const fs::path file = writeCoded("a.wav", 2.0, 16000, 1, AudioFileType::wav16);
    std::stop_source cancel;
    cancel.request_stop();
    EXPECT_THROW(DiskAudioSampleSource::convert(file, 16000, cancel.get_token()), CancellationError);
    EXPECT_TRUE(isEmptyFolder(temporary_.path()));

    testing::ScopedEnv missing("TMPDIR", (files_.path() / "no-such-folder").string());
    expectASRError([&] { DiskAudioSampleSource::convert(file, 16000); }, ASRError::Kind::fileAccessFailed,
                   "Failed to access audio file at " + (files_.path() / "no-such-folder").string() +
                       ": No such file or directory");
}

}  // namespace
}  // namespace tessarine
