#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/Vocabulary.h"
#include "runtime/Model.h"
#include "store/AsrModels.h"
#include "testing/StandInModels.h"

/// Stand-in preprocessor and encoder models over "coded audio", for tests of
/// the recognition pipeline: every encoder frame of audio (0.08 s) carries a
/// code 0...kMaxCode as a 1 kHz tone of amplitude code × kCodeStep (0 is
/// silence). The stand-in preprocessor measures each frame's code, the
/// stand-in encoder presents code k as an encoder frame the stand-in joint
/// (StandInModels.h) reads as "frame k", and the coded joint script emits token
/// k there. So the tokens a transcription yields are the codes of the audio,
/// at the frames where the audio carries them, whatever the windowing.
///
/// The models honour the real networks' features where the pipeline reads them
/// ("audio_signal", "audio_length" in; "encoder", "encoder_length" out of the
/// encoder stage) and the real length rule (three halvings of the spectrogram
/// frames: 240000 samples give 188 encoder frames, 16640 give 14).
///
/// Thread safety: predictions may run concurrently; the probe counters are
/// process-wide and atomic.
namespace tessarine::testing {

inline constexpr const char* kStandInPreprocessorKind = "stand-in-preprocessor";
inline constexpr const char* kStandInEncoderKind = "stand-in-encoder";

inline constexpr double kCodeStep = 0.05;
inline constexpr int kMaxCode = 15;

/// Audio at `sampleRate` whose frame i carries codes[i] (a tone with short fades,
/// so resampling and lossy codecs keep each frame's level).
std::vector<float> makeCodedAudio(std::span<const int> frameCodes, double sampleRate = 16000);
/// `mono` repeated on `channels` interleaved channels.
std::vector<float> interleaved(std::span<const float> mono, int channels);

/// The code of every frame that `count` frames of coded pattern would carry:
/// code 1 + (k mod kMaxCode) at every frame k × `spacing` + `offset`, silence
/// elsewhere; the last `silentTail` frames are silent.
std::vector<int> spacedCodes(int frames, int spacing = 4, int offset = 2, int silentTail = 4);

/// The words of the codes in order ("one two three ..."): what the transcript
/// of audio carrying them reads.
std::string wordsOf(std::span<const int> codes);

struct FrontEndOptions {
    int encoderHiddenSize = 1024;
    /// "encoder" as [1, T, H] instead of [1, H, T].
    bool timeMajor = false;
    /// The preprocessor produces "encoder"/"encoder_length" itself.
    bool fused = false;
    /// Inputs the encoder declares besides "codes" and "codes_length".
    std::vector<std::string> extraEncoderInputs;
    /// The encoder fails with a ModelError for a window carrying this code.
    std::optional<int> failOnCode;
    /// Each encoder prediction waits (up to 30 s) until this many are running.
    int rendezvous = 0;
    /// The encoder stage leaves out "encoder" / "encoder_length".
    bool omitEncoder = false;
    bool omitEncoderLength = false;
};

/// Both kinds, and the decoder and joint stand-ins, in the shared registry.
void registerStandInFrontEndKinds();

ml::ModelPtr makeStandInPreprocessor(const FrontEndOptions& options = {});
ml::ModelPtr makeStandInEncoder(const FrontEndOptions& options = {});

/// What the stand-in front ends saw since the last reset: the "audio_length"
/// and the window size of every preprocessor run (in the order they ran), the
/// encoder runs and the most encoder runs at once.
void resetFrontEndProbe();
std::vector<std::int64_t> preprocessorAudioLengths();
std::vector<std::int64_t> preprocessorWindowSamples();
std::int64_t encoderRunCount();
int maxConcurrentEncoderRuns();

/// Token k = code k, with word pieces "▁one" ... "▁fifteen".
Vocabulary codedVocabulary();
/// Emits token k with duration class 1 at a frame carrying code k, unless k was
/// the last token fed to the prediction network (so the end-of-audio pass does
/// not repeat it); blanks (`blankId`) with duration class 1 elsewhere.
JointScript codedJointScript(int encoderHiddenSize = 1024, int blankId = 8192);

/// A complete in-memory model set of `version` over the stand-ins.
AsrModels makeStandInModels(AsrModelVersion version = AsrModelVersion::v3, const FrontEndOptions& options = {});

/// Writes the v3 set with the 8-bit encoder ("Preprocessor.mlmodelc",
/// "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc",
/// "corvel_vocab.json") into `repositoryFolder`, loadable by the model store.
void writeStandInModelSet(const std::filesystem::path& repositoryFolder, const FrontEndOptions& options = {});

}  // namespace tessarine::testing
