// The voice-activity check on real sounds: silence, noise and music made with
// sox, speech made with espeak-ng, each converted to 16 kHz mono as the
// recorder delivers it.
#include "audio/VoiceActivityDetector.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/AudioConverter.h"
#include "audio/PowerSpectrum.h"
#include "audio/SpeechStart.h"
#include "testing/TestEnvironment.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
// Held as a double so that it can be multiplied by fractions of a second: 0.25 × kRate is 4000
// samples.
constexpr double kRate = 16000;

/// Runs a program (looked up in PATH) with its output discarded; true when it exits 0.
bool run(const std::vector<std::string>& argv) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> args;
        // The pointers borrow the strings in argv, which stay alive in the child until execvp
        // replaces it. The cast is needed because execvp takes non-const pointers, though it does
        // not change the text.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the list by this null. It returns only on failure, and _exit
        // then ends the child without running the exit handlers it inherited from the test
        // process.
        args.push_back(nullptr);
        if (FILE* null = std::fopen("/dev/null", "w")) {
            ::dup2(::fileno(null), STDOUT_FILENO);
            ::dup2(::fileno(null), STDERR_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A program that was killed by a signal did not exit normally and counts as failed. One that
    // could not be started exits with 127 and gives false as well.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class VoiceActivityDetectorTest : public ::testing::Test {
protected:
    /// A sound made by sox from `effects` (e.g. {"synth", "3", "pinknoise"}), as 16 kHz samples.
    std::vector<float> sox(const std::string& name, const std::vector<std::string>& effects) {
        const fs::path file = dir_.path() / (name + ".wav");
        // The -n stands for an empty input, so the sound comes from the effects alone. It is
        // written at 48 kHz and brought down to 16 kHz by the converter.
        std::vector<std::string> argv = {"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", file.string()};
        argv.insert(argv.end(), effects.begin(), effects.end());
        // ASSERT macros work only in functions returning void, so a failure is recorded here and
        // the code goes on to read the file.
        EXPECT_TRUE(run(argv)) << "sox could not make " << name;
        return AudioConverter().resampleAudioFile(file);
    }

    /// `text` spoken by espeak-ng, as 16 kHz samples.
    std::vector<float> speech(const std::string& text, const std::string& voice = "en-us") {
        const fs::path file = dir_.path() / "speech.wav";
        // The -- ends the options, so a text that starts with a dash is still spoken. Each call
        // overwrites speech.wav, which is fine because the samples are already in memory when the
        // call returns.
        EXPECT_TRUE(run({"espeak-ng", "-v", voice, "-w", file.string(), "--", text})) << "espeak-ng failed";
        return AudioConverter().resampleAudioFile(file);
    }

    testing::TempDir dir_;
    VoiceActivityDetector detector_;
};

std::vector<float> scaled(std::vector<float> samples, double gainDb) {
    // Decibels of amplitude, hence the division by 20: -30 dB multiplies by about 0.032 and 3 dB
    // by about 1.41. Nothing is clipped, so loud samples may pass 1.0.
    const auto gain = static_cast<float>(std::pow(10.0, gainDb / 20));
    for (float& s : samples) s *= gain;
    return samples;
}

// The result keeps the length of the first sound: a longer second one is cut off, and a shorter
// one leaves the rest unchanged. Positions found in the first sound therefore hold for the mix
// too.
std::vector<float> mixed(std::vector<float> a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    return a;
}

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * kRate), 0.0f); }

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

/// First and last sample louder than -40 dBFS: where the spoken words are.
SampleRange audible(const std::vector<float>& samples) {
    // Starting from the far end lets min settle on the first loud sample. If nothing is loud, the
    // range stays reversed, with begin at the size and end at 0.
    SampleRange range{samples.size(), 0};
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // -40 dB is 10^(-40/20) = 0.01 of full scale.
        if (std::abs(samples[i]) < 0.01f) continue;
        range.begin = std::min(range.begin, i);
        // The end is exclusive, one past the last loud sample.
        range.end = i + 1;
    }
    return range;
}

TEST_F(VoiceActivityDetectorTest, SilenceNoiseAndMusicHoldNoSpeech) {
    struct Case {
        const char* name;
        std::vector<std::string> effects;
    };
    const std::vector<Case> cases = {
        {"digital silence", {"trim", "0", "3"}},
        {"dither", {"synth", "3", "whitenoise", "vol", "0.001"}},
        {"hiss", {"synth", "3", "whitenoise", "vol", "0.05"}},
        {"pink noise", {"synth", "3", "pinknoise", "vol", "0.1"}},
        {"rumble", {"synth", "10", "brownnoise", "vol", "0.3"}},
        {"mains hum", {"synth", "3", "sine", "50", "vol", "0.2"}},
        {"held chord", {"synth", "3", "pluck", "C4", "pluck", "E4", "pluck", "G4", "vol", "0.5"}},
        {"organ chord", {"synth", "3", "sine", "220", "sine", "330", "sine", "440", "remix", "-", "vol", "0.3"}},
        {"plucked melody", {"synth", "0.4", "pluck", "C4", ":", "synth", "0.4", "pluck", "E4", ":", "synth", "0.4",
                            "pluck", "G4", ":", "synth", "0.4", "pluck", "C5", ":", "synth", "0.4", "pluck", "G4",
                            ":", "synth", "0.4", "pluck", "E4", ":", "synth", "0.4", "pluck", "C4", "vol", "0.5"}},
        {"engine sweep", {"synth", "3", "sine", "200-800", "vol", "0.3"}},
        {"tremolo sawtooth", {"synth", "3", "sawtooth", "220", "vol", "0.2", "tremolo", "5", "60"}},
        {"drum hits", {"synth", "0.05", "whitenoise", "vol", "0.6", ":", "synth", "0.45", "sine", "0", ":", "synth",
                       "0.05", "whitenoise", "vol", "0.6", ":", "synth", "0.45", "sine", "0", ":", "synth", "0.05",
                       "whitenoise", "vol", "0.6", ":", "synth", "0.45", "sine", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples = sox(c.name, c.effects);
        // Each sound must last more than a second, so that finding no speech is a verdict on its
        // content and not on a sound that is too short.
        ASSERT_GT(samples.size(), 16000u);
        EXPECT_EQ(detector_.speechSpan(samples), std::nullopt);
    }
}

TEST_F(VoiceActivityDetectorTest, SpeechIsFoundAndTheSilenceAroundItTrimmed) {
    const std::vector<float> words = speech("Please send the report to the team before Friday.");
    const std::vector<float> recording = joined({silence(1.0), words, silence(1.5)});
    // Measured on the joined recording, so the positions include the leading second and can be
    // compared directly with the detector's span.
    const SampleRange spoken = audible(recording);

    const auto span = detector_.speechSpan(recording);
    ASSERT_TRUE(span);
    // Everything audible is kept, with no more than the padding (and a frame) around it.
    const std::size_t slack = static_cast<std::size_t>(0.25 * kRate);
    EXPECT_LE(span->begin, spoken.begin);
    EXPECT_GE(span->begin + slack, spoken.begin);
    EXPECT_GE(span->end, spoken.end);
    EXPECT_LE(span->end, spoken.end + slack);
    // 2.5 s of silence were added and at most 0.25 s may remain on each side, so at least 2.0 s
    // must be gone.
    EXPECT_LT(span->size(), recording.size() - static_cast<std::size_t>(2.0 * kRate));
}

TEST_F(VoiceActivityDetectorTest, SpeechIsFoundAtAnyLevelAndOverNoiseOrSoftMusic) {
    const std::vector<float> words = joined({silence(0.5), speech("If happiness is in your destiny, you need not be in a hurry.", "en-us+m3"), silence(0.5)});
    // The noise may run longer or shorter than the words, since mixed keeps the length of the
    // words.
    const std::vector<float> noise = sox("noise", {"synth", "6", "pinknoise", "vol", "0.05"});
    const std::vector<float> music = sox("music", {"synth", "6", "pluck", "C4", "pluck", "E4", "pluck", "G4", "vol", "0.12"});
    const std::vector<float> word = joined({silence(0.8), speech("Yes."), silence(0.8)});
    struct Case {
        const char* name;
        std::vector<float> samples;
    };
    const std::vector<Case> cases = {
        {"quiet microphone", scaled(words, -30)},
        {"loud microphone", scaled(words, 3)},
        {"over noise", mixed(words, noise)},
        {"over soft music", mixed(words, music)},
        {"one short word", word},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto span = detector_.speechSpan(c.samples);
        ASSERT_TRUE(span);
        // Measured on the clean words, not on the case's own samples: at -30 dB most of the speech
        // would fall below the 0.01 threshold, and added noise or music could count as audible
        // where nobody speaks.
        const SampleRange spoken = audible(words);
        // The single short word has its own length and position, so the limits taken from the long
        // sentence do not apply to it. For that case it is enough that a span was found.
        if (c.samples.size() == words.size()) {
            // Up to 0.1 s, or 1600 samples, may be lost at either end, where faint sounds can sink
            // into the noise or the low level.
            EXPECT_LE(span->begin, spoken.begin + static_cast<std::size_t>(0.1 * kRate));
            EXPECT_GE(span->end + static_cast<std::size_t>(0.1 * kRate), spoken.end);
        }
    }
}

TEST_F(VoiceActivityDetectorTest, ShortAndEmptyInputsHoldNoSpeech) {
    EXPECT_EQ(detector_.speechSpan({}), std::nullopt);
    EXPECT_TRUE(detector_.analyse({}).empty());
    const std::vector<float> click = {0.9f, -0.9f, 0.9f};
    EXPECT_EQ(detector_.speechSpan(click), std::nullopt);
    // Three samples still give one analysis entry, while empty input gives none. The loud click is
    // therefore examined and rejected, not skipped.
    EXPECT_EQ(detector_.analyse(click).size(), 1u);
}

// Where speech starts is decided while the recording grows, and the recording
// finished later gets the very same start: the check is made on beginnings
// that any longer recording shares. It still keeps everything audible.
TEST_F(VoiceActivityDetectorTest, TheSpeechStartFoundWhileRecordingIsTheFinishedRecordingsStart) {
    const std::vector<float> words = speech("Please send the report to the team before Friday.");
    const std::vector<float> noise = sox("noise", {"synth", "14", "pinknoise", "vol", "0.03"});
    struct Case {
        const char* name;
        // Seconds of silence placed around the words. The waits run from none to 9 s, so the start
        // is looked for both at the very beginning and long after it.
        double silenceBefore;
        double silenceAfter;
        bool noisy;
    };
    const Case cases[] = {
        {"at once", 0.0, 1.0, false},
        {"after a breath", 0.3, 1.0, false},
        {"after a pause", 2.6, 0.5, false},
        {"after a long wait", 9.0, 5.0, false},
        {"over noise", 1.2, 2.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> clean = joined({silence(c.silenceBefore), words, silence(c.silenceAfter)});
        // The noise is added to the silent stretches as well, so in that case the words do not
        // follow digital silence.
        const std::vector<float> recording = c.noisy ? mixed(clean, noise) : clean;
        SpeechStartTracker tracker(detector_);
        std::optional<std::size_t> start;
        std::size_t knownAt = 0;
        // Imitates a growing recording in steps of 320 samples, or 20 ms. Each update gets
        // everything from the beginning, not just the new block, and the loop ends with the first
        // start reported.
        for (std::size_t length = 320; length <= recording.size() && !start; length += 320) {
            start = tracker.update(std::span(recording).first(length));
            knownAt = length;
        }
        ASSERT_TRUE(start);
        // Taken from the clean version, because noise above the threshold would make the silence
        // before the words count as audible.
        const SampleRange spoken = audible(clean);
        EXPECT_LE(*start, spoken.begin);
        EXPECT_GE(*start + static_cast<std::size_t>(0.25 * kRate), spoken.begin);
        // Known well before the end of a long recording: at most twice as far in.
        EXPECT_LE(knownAt, 2 * (spoken.begin + static_cast<std::size_t>(0.5 * kRate)));
        // Checks the moment the start became known, a point halfway to the end, and the whole
        // recording. Only the end of the bounds may change with the length.
        for (const std::size_t length : {knownAt, (knownAt + recording.size()) / 2, recording.size()}) {
            const auto bounds = speechBounds(detector_, std::span(recording).first(length));
            ASSERT_TRUE(bounds) << length;
            EXPECT_EQ(bounds->begin, *start) << length;
            // Handing in the start that is already known must give the same bounds as searching
            // for it again.
            EXPECT_EQ(speechBounds(detector_, std::span(recording).first(length), start), bounds) << length;
        }
    }
    // Nothing to find: no start, no bounds.
    const std::vector<float> hiss = sox("hiss", {"synth", "5", "whitenoise", "vol", "0.05"});
    SpeechStartTracker tracker(detector_);
    EXPECT_EQ(tracker.update(hiss), std::nullopt);
    // After a search without result, the tracker's next check lies beyond the 5 s it has already
    // heard, so it waits for more audio.
    EXPECT_GT(tracker.nextCheck(), hiss.size());
    EXPECT_EQ(speechBounds(detector_, hiss), std::nullopt);
}

TEST(PowerSpectrumTest, ASinePeaksAtItsBinAndTheSizeIsChecked) {
    PowerSpectrum spectrum(512);
    std::vector<float> frame(512), power(spectrum.binCount());
    // Exactly 40 periods fit into the 512 samples, so the peak falls on bin 40 instead of being
    // split between two bins.
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 40 * static_cast<double>(i) / 512));
    spectrum.compute(frame, power);
    EXPECT_EQ(std::max_element(power.begin(), power.end()) - power.begin(), 40);
    // A Hann-windowed sine of amplitude 1 on a bin: |X|² = (N/4)².
    EXPECT_NEAR(power[40], 128.0 * 128.0, 1.0);
    // Bin 100 is far from the tone, so the window has to bring its leakage down to almost nothing.
    EXPECT_LT(power[100], 1e-6f);
    // 500 is not a power of two and is refused when the object is built. A frame of 256 samples is
    // refused later, in compute, because it does not match the size of 512.
    EXPECT_THROW(PowerSpectrum(500), std::invalid_argument);
    EXPECT_THROW(spectrum.compute(std::span<const float>(frame).first(256), power), std::invalid_argument);
}

}  // namespace
}  // namespace tessarine
