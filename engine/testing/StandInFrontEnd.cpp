/*
 * Provides fake speech models whose result can be predicted from the audio. Each encoder frame of
 * audio carries a small code as its peak level; the preprocessor kernel measures the codes, the
 * encoder kernel turns them into hidden vectors, and a scripted joint maps each code to a word.
 * With a fused front end the preprocessor does both steps itself. Kernels get their options as
 * JSON hyperparameters, and their kinds must be registered before a model is made. They report to
 * one process-wide probe, which tests should reset before they count.
 */
#include "testing/StandInFrontEnd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numbers>

#include "runtime/CompiledModelFormat.h"
#include "runtime/ModelError.h"
#include "shared/ASRConstants.h"
#include "store/ModelNames.h"

namespace tessarine::testing {

namespace {

using nlohmann::json;
constexpr std::int64_t kFrame = ASRConstants::samplesPerEncoderFrame;

// Indexed by code, with 0 for silence. The list must grow with kMaxCode: an entry without an
// initialiser would be a null pointer, from which no std::string may be built.
constexpr std::array<const char*, kMaxCode + 1> kWords = {"",      "one",    "two",    "three",    "four",
                                                         "five",  "six",    "seven",  "eight",    "nine",
                                                         "ten",   "eleven", "twelve", "thirteen", "fourteen",
                                                         "fifteen"};

/// What the front-end predictions saw.
struct FrontEndProbe {
    // Guards all the fields below, since predictions can run on several threads.
    std::mutex mutex;
    std::condition_variable changed;
    // Lengths as the caller passed them, before clamping. Each preprocessor run adds one entry
    // here and one to windowSamples under the same lock, so equal indexes belong to the same run.
    std::vector<std::int64_t> audioLengths;
    std::vector<std::int64_t> windowSamples;
    int running = 0;
    // The highest value `running` has reached since the last reset; it doesn't fall when runs end.
    int maxRunning = 0;
    std::int64_t runs = 0;
};

// One instance serves every kernel in the process, so models used side by side add to the same
// counts. A function-local static is initialised once even if threads race to it.
FrontEndProbe& probe() {
    static FrontEndProbe instance;
    return instance;
}

/// Valid encoder frames for `samples` valid samples: spectrogram frames
/// (hop 160, centred) halved three times.
std::int32_t encoderLengthFor(std::int64_t samples) {
    // The centred transform adds one frame: 16000 samples give 101 frames, then 51, 26 and 13.
    // Zero samples still give 1.
    std::int64_t frames = samples / ASRConstants::melHopSize + 1;
    for (int i = 0; i < 3; ++i) frames = (frames - 1) / 2 + 1;
    return static_cast<std::int32_t>(frames);
}

/// The code each window frame carries (0 past the valid length).
std::vector<int> measureCodes(const ml::MultiArray& audio, std::int64_t validLength) {
    const std::int64_t n = audio.shape()[1];
    // Rounds up, so a partial frame at the end of the window gets a code as well.
    const std::int64_t frames = (n + kFrame - 1) / kFrame;
    // A length that is negative or longer than the window is brought into range, which keeps the
    // reads below inside the array.
    const std::int64_t valid = std::clamp<std::int64_t>(validLength, 0, n);
    const float* samples = audio.data<float>();
    std::vector<int> codes(static_cast<std::size_t>(frames), 0);
    for (std::int64_t t = 0; t < frames; ++t) {
        float peak = 0;
        // For a frame that starts at or after the valid length the loop doesn't run, so its peak
        // and code stay 0.
        for (std::int64_t i = t * kFrame; i < std::min((t + 1) * kFrame, valid); ++i) peak = std::max(peak, std::fabs(samples[i]));
        // Rounding accepts a peak up to about half a step off its nominal level. Anything louder
        // than the top code reads as kMaxCode.
        codes[static_cast<std::size_t>(t)] =
            std::clamp(static_cast<int>(std::lround(peak / kCodeStep)), 0, kMaxCode);
    }
    return codes;
}

/// Writes "encoder" and "encoder_length": frame t holds code × H + h, so the
/// stand-in joint reads it as frame number `code`.
void writeEncoder(const std::vector<int>& codes, std::int32_t length, int hidden, bool timeMajor, bool omitEncoder,
                  bool omitLength, const ml::PredictionOptions& options, ml::DictionaryFeatureProvider& outputs,
                  ml::MultiArrayPtr (*outputArray)(const ml::PredictionOptions&, std::string_view,
                                                   std::span<const std::int64_t>, ml::DataType)) {
    const auto frames = static_cast<std::int64_t>(codes.size());
    if (!omitEncoder) {
        const std::array<std::int64_t, 3> shape =
            timeMajor ? std::array<std::int64_t, 3>{1, frames, hidden} : std::array<std::int64_t, 3>{1, hidden, frames};
        ml::MultiArrayPtr encoder = outputArray(options, "encoder", shape, ml::DataType::float32);
        float* data = encoder->data<float>();
        // Strides are read from the array instead of being worked out from the shape, so one loop
        // serves both layouts and also arrays that are not densely packed.
        const std::int64_t timeStride = timeMajor ? encoder->strides()[1] : encoder->strides()[2];
        const std::int64_t hiddenStride = timeMajor ? encoder->strides()[2] : encoder->strides()[1];
        for (std::int64_t t = 0; t < frames; ++t) {
            // Frames past the valid length are written as silence, whatever code was measured
            // there.
            const int code = t < length ? codes[static_cast<std::size_t>(t)] : 0;
            for (std::int64_t h = 0; h < hidden; ++h) {
                // With a hidden size of 1024, code 3 fills its frame with 3072 to 4095. Dividing
                // by the hidden size gives the code back.
                data[t * timeStride + h * hiddenStride] = static_cast<float>(code * hidden + h);
            }
        }
        outputs.set("encoder", encoder);
    }
    if (!omitLength) {
        const std::array<std::int64_t, 1> one{1};
        ml::MultiArrayPtr encoderLength = outputArray(options, "encoder_length", one, ml::DataType::int32);
        // The centred count can exceed the frames in the window. With 1280 samples per frame,
        // 12800 samples give a length of 11 but only 10 frames, so 10 is reported.
        encoderLength->data<std::int32_t>()[0] = std::min<std::int32_t>(length, static_cast<std::int32_t>(frames));
        outputs.set("encoder_length", encoderLength);
    }
}

// Reads what optionsToJson writes; a new option has to be added to both or it is lost on the way
// to the kernel. Missing keys take the defaults given here.
FrontEndOptions optionsFromJson(const json& hp) {
    FrontEndOptions o;
    o.encoderHiddenSize = hp.value("encoderHiddenSize", 1024);
    o.timeMajor = hp.value("timeMajor", false);
    o.fused = hp.value("fused", false);
    o.extraEncoderInputs = hp.value("extraEncoderInputs", std::vector<std::string>{});
    if (hp.contains("failOnCode")) o.failOnCode = hp["failOnCode"].get<int>();
    o.rendezvous = hp.value("rendezvous", 0);
    o.omitEncoder = hp.value("omitEncoder", false);
    o.omitEncoderLength = hp.value("omitEncoderLength", false);
    return o;
}

json optionsToJson(const FrontEndOptions& o) {
    json j{{"encoderHiddenSize", o.encoderHiddenSize}, {"timeMajor", o.timeMajor},   {"fused", o.fused},
           {"extraEncoderInputs", o.extraEncoderInputs}, {"rendezvous", o.rendezvous}, {"omitEncoder", o.omitEncoder},
           {"omitEncoderLength", o.omitEncoderLength}};
    // The key is left out when unset, because optionsFromJson tests only for its presence and
    // get<int>() throws on a JSON null.
    if (o.failOnCode) j["failOnCode"] = *o.failOnCode;
    return j;
}

class KernelBase : public ml::ModelKernel {
protected:
    // Gives the kernels a static function with the signature of writeEncoder's pointer parameter,
    // so that the free function can allocate outputs through them.
    static ml::MultiArrayPtr output(const ml::PredictionOptions& options, std::string_view name,
                                    std::span<const std::int64_t> shape, ml::DataType type) {
        return outputArray(options, name, shape, type);
    }
};

class PreprocessorKernel final : public KernelBase {
public:
    explicit PreprocessorKernel(FrontEndOptions options) : options_(std::move(options)) {}

    void predict(const ml::FeatureProvider& inputs, const ml::PredictionOptions& options,
                 ml::DictionaryFeatureProvider& outputs) const override {
        const ml::MultiArrayPtr audio = inputs.multiArray("audio_signal");
        const auto validLength = static_cast<std::int64_t>(inputs.multiArray("audio_length")->value(0));
        {
            // The lock covers only the recording, so concurrent runs don't hold each other up
            // while measuring.
            FrontEndProbe& p = probe();
            std::lock_guard lock(p.mutex);
            p.audioLengths.push_back(validLength);
            p.windowSamples.push_back(audio->shape()[1]);
        }
        const std::vector<int> codes = measureCodes(*audio, validLength);
        const std::int32_t length = encoderLengthFor(std::clamp<std::int64_t>(validLength, 0, audio->shape()[1]));
        // A fused front end returns the encoder outputs straight away. EncoderKernel is not
        // involved, so the run and concurrency counts don't change.
        if (options_.fused) {
            writeEncoder(codes, length, options_.encoderHiddenSize, options_.timeMajor, options_.omitEncoder,
                         options_.omitEncoderLength, options, outputs, &output);
            return;
        }
        const std::array<std::int64_t, 3> shape{1, 1, static_cast<std::int64_t>(codes.size())};
        ml::MultiArrayPtr codeArray = output(options, "codes", shape, ml::DataType::float32);
        for (std::size_t t = 0; t < codes.size(); ++t) codeArray->data<float>()[t] = static_cast<float>(codes[t]);
        const std::array<std::int64_t, 1> one{1};
        ml::MultiArrayPtr codeLength = output(options, "codes_length", one, ml::DataType::int32);
        // Not capped to the number of codes; writeEncoder does that when the encoder runs.
        codeLength->data<std::int32_t>()[0] = length;
        outputs.set("codes", codeArray);
        outputs.set("codes_length", codeLength);
    }

private:
    FrontEndOptions options_;
};

class EncoderKernel final : public KernelBase {
public:
    explicit EncoderKernel(FrontEndOptions options) : options_(std::move(options)) {}

    void predict(const ml::FeatureProvider& inputs, const ml::PredictionOptions& options,
                 ml::DictionaryFeatureProvider& outputs) const override {
        const ml::MultiArrayPtr codeArray = inputs.multiArray("codes");
        const auto length = static_cast<std::int32_t>(inputs.multiArray("codes_length")->value(0));
        std::vector<int> codes(static_cast<std::size_t>(codeArray->shape()[2]));
        // The codes travel as float32 but are small whole numbers, so the cast restores them
        // exactly.
        for (std::size_t t = 0; t < codes.size(); ++t) codes[t] = static_cast<int>(codeArray->data<float>()[t]);

        // Counted before the failure check, so a refused run is included in the totals.
        enter();
        // Calls leave() on return and on a throw alike; otherwise a refused run would stay in
        // `running` for good. A local class has no access to `this`, which is why leave() is
        // static.
        struct Leave {
            ~Leave() { leave(); }
        } leaveOnReturn;
        // Looks at all frames, including those past the valid length, so a failOnCode of 0 matches
        // any silent frame.
        if (options_.failOnCode && std::find(codes.begin(), codes.end(), *options_.failOnCode) != codes.end()) {
            throw ml::ModelError::predictionFailed("stand-in encoder refuses code " + std::to_string(*options_.failOnCode));
        }
        writeEncoder(codes, length, options_.encoderHiddenSize, options_.timeMajor, options_.omitEncoder,
                     options_.omitEncoderLength, options, outputs, &output);
    }

private:
    void enter() const {
        FrontEndProbe& p = probe();
        std::unique_lock lock(p.mutex);
        ++p.runs;
        ++p.running;
        p.maxRunning = std::max(p.maxRunning, p.running);
        // Sent after maxRunning is updated and under the same mutex, so a waiting run sees the new
        // maximum when it wakes.
        p.changed.notify_all();
        // Holds a run until enough have overlapped. With a rendezvous of 2 the first run waits,
        // giving up the lock, and the second raises the maximum to 2 and frees both. The test uses
        // maxRunning, not running, because the other run may have left before this one wakes; once
        // the maximum is reached, later runs pass without waiting.
        if (options_.rendezvous > 0) {
            // Bounded, so a pool that runs fewer at once shows as a lower maximum
            // instead of a hang.
            p.changed.wait_for(lock, std::chrono::seconds(30), [&] { return p.maxRunning >= options_.rendezvous; });
        }
    }

    static void leave() {
        FrontEndProbe& p = probe();
        std::lock_guard lock(p.mutex);
        // Needs no notification, as waiting runs look only at maxRunning, which this doesn't
        // change.
        --p.running;
    }

    FrontEndOptions options_;
};

ml::FeatureDescription feature(std::string name, ml::DataType type, std::vector<std::int64_t> shape,
                               bool optional = false) {
    return standInFeature(std::move(name), type, std::move(shape), optional);
}

// An output that writeEncoder will leave out is declared optional, so the description stays true
// to what the kernel delivers. The time axis is -1 because its length follows the window.
std::vector<ml::FeatureDescription> encoderOutputs(const FrontEndOptions& o) {
    const std::vector<std::int64_t> shape = o.timeMajor ? std::vector<std::int64_t>{1, -1, o.encoderHiddenSize}
                                                        : std::vector<std::int64_t>{1, o.encoderHiddenSize, -1};
    return {feature("encoder", ml::DataType::float32, shape, o.omitEncoder),
            feature("encoder_length", ml::DataType::int32, {1}, o.omitEncoderLength)};
}

ml::ModelDescription preprocessorDescription(const FrontEndOptions& o) {
    ml::ModelDescription d;
    d.kind = kStandInPreprocessorKind;
    d.inputs = {feature("audio_signal", ml::DataType::float32, {1, -1}),
                feature("audio_length", ml::DataType::int32, {1})};
    // Must make the same choice as PreprocessorKernel::predict, which returns encoder outputs when
    // fused and codes otherwise.
    d.outputs = o.fused ? encoderOutputs(o)
                        : std::vector<ml::FeatureDescription>{feature("codes", ml::DataType::float32, {1, 1, -1}),
                                                              feature("codes_length", ml::DataType::int32, {1})};
    return d;
}

ml::ModelDescription encoderDescription(const FrontEndOptions& o) {
    ml::ModelDescription d;
    d.kind = kStandInEncoderKind;
    d.inputs = {feature("codes", ml::DataType::float32, {1, 1, -1}), feature("codes_length", ml::DataType::int32, {1})};
    // These exist only in the description; EncoderKernel never reads them.
    for (const std::string& name : o.extraEncoderInputs) d.inputs.push_back(feature(name, ml::DataType::int32, {1}));
    d.outputs = encoderOutputs(o);
    return d;
}

// Registers the kinds first so that callers need no setup. This happens for each model made, so
// adding a kind again has to be harmless.
ml::ModelPtr makeModel(const char* kind, ml::ModelDescription description, const json& hyperParameters) {
    registerStandInFrontEndKinds();
    return makeRegisteredModel(kind, std::move(description), hyperParameters);
}

}  // namespace

std::vector<float> makeCodedAudio(std::span<const int> frameCodes, double sampleRate) {
    // Derived from the sample rate, so a frame lasts equally long at any rate. At other rates the
    // audio must be resampled before measureCodes can find its frames.
    const auto frameLength = static_cast<std::size_t>(std::lround(ASRConstants::secondsPerEncoderFrame * sampleRate));
    const auto fade = static_cast<std::size_t>(std::lround(0.002 * sampleRate));
    std::vector<float> audio(frameCodes.size() * frameLength, 0.0f);
    for (std::size_t f = 0; f < frameCodes.size(); ++f) {
        const double amplitude = frameCodes[f] * kCodeStep;
        // The buffer is already zero, so a silent frame needs no work.
        if (amplitude == 0) continue;
        for (std::size_t i = 0; i < frameLength; ++i) {
            const std::size_t n = f * frameLength + i;
            // Distance to the nearer end of the frame. The gain rises from 0 at the edge through
            // 0.5 halfway to 1 after 2 ms, 32 samples at 16 kHz, so neighbouring frames meet at
            // zero without a click.
            const std::size_t edge = std::min(i, frameLength - 1 - i);
            const double ramp = edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / fade);
            // The tone runs on n, not i, so its phase continues across frames. At 16 kHz a cycle
            // of 1000 Hz has 16 samples and one falls on the crest, so the peak equals the
            // amplitude.
            audio[n] = static_cast<float>(amplitude * ramp *
                                          std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(n) / sampleRate));
        }
    }
    return audio;
}

// Repeats each sample once per channel: a, b becomes a, a, b, b for two channels. A negative count
// must not be passed, as the cast would make it huge.
std::vector<float> interleaved(std::span<const float> mono, int channels) {
    std::vector<float> out;
    out.reserve(mono.size() * static_cast<std::size_t>(channels));
    for (float s : mono) out.insert(out.end(), static_cast<std::size_t>(channels), s);
    return out;
}

std::vector<int> spacedCodes(int frames, int spacing, int offset, int silentTail) {
    std::vector<int> codes(static_cast<std::size_t>(std::max(frames, 0)), 0);
    int k = 0;
    // For 10 frames, spacing 3, offset 1 and a silent tail of 2, frames 1, 4 and 7 get codes 1, 2
    // and 3. After kMaxCode the codes start again at 1. Spacing must be positive, and offset and
    // tail must not be negative.
    for (int f = offset; f < frames - silentTail; f += spacing) codes[static_cast<std::size_t>(f)] = 1 + (k++ % kMaxCode);
    return codes;
}

std::string wordsOf(std::span<const int> codes) {
    std::string text;
    for (int code : codes) {
        // Silence and codes out of range add neither a word nor a space, so 0, 2, 0, 5 gives "two
        // five".
        if (code <= 0 || code > kMaxCode) continue;
        if (!text.empty()) text += ' ';
        text += kWords[static_cast<std::size_t>(code)];
    }
    return text;
}

// Registers the decoder and joint kinds along with the two front-end kinds, so one call covers the
// whole set.
void registerStandInFrontEndKinds() {
    registerStandInModelKinds();
    auto& registry = ml::ModelKindRegistry::shared();
    registry.add(kStandInPreprocessorKind, [](const ml::ModelSpec& spec, const ml::ModelConfiguration&) {
        return std::make_unique<PreprocessorKernel>(optionsFromJson(spec.hyperParameters));
    });
    registry.add(kStandInEncoderKind, [](const ml::ModelSpec& spec, const ml::ModelConfiguration&) {
        return std::make_unique<EncoderKernel>(optionsFromJson(spec.hyperParameters));
    });
}

ml::ModelPtr makeStandInPreprocessor(const FrontEndOptions& options) {
    return makeModel(kStandInPreprocessorKind, preprocessorDescription(options), optionsToJson(options));
}

ml::ModelPtr makeStandInEncoder(const FrontEndOptions& options) {
    return makeModel(kStandInEncoderKind, encoderDescription(options), optionsToJson(options));
}

// Call it only while no encoder is running: `running` goes back to 0, and a run still in progress
// would then take it to -1 when it leaves.
void resetFrontEndProbe() {
    FrontEndProbe& p = probe();
    std::lock_guard lock(p.mutex);
    p.audioLengths.clear();
    p.windowSamples.clear();
    p.running = 0;
    p.maxRunning = 0;
    p.runs = 0;
}

std::vector<std::int64_t> preprocessorAudioLengths() {
    FrontEndProbe& p = probe();
    std::lock_guard lock(p.mutex);
    return p.audioLengths;
}

std::vector<std::int64_t> preprocessorWindowSamples() {
    FrontEndProbe& p = probe();
    std::lock_guard lock(p.mutex);
    return p.windowSamples;
}

std::int64_t encoderRunCount() {
    FrontEndProbe& p = probe();
    std::lock_guard lock(p.mutex);
    return p.runs;
}

int maxConcurrentEncoderRuns() {
    FrontEndProbe& p = probe();
    std::lock_guard lock(p.mutex);
    return p.maxRunning;
}

Vocabulary codedVocabulary() {
    Vocabulary vocabulary;
    // Token ids equal the codes. U+2581 is the SentencePiece mark for the start of a word, so that
    // decoded tokens become separate words.
    for (int k = 1; k <= kMaxCode; ++k) vocabulary[k] = std::string("\u2581") + kWords[static_cast<std::size_t>(k)];
    return vocabulary;
}

JointScript codedJointScript(int encoderHiddenSize, int blankId) {
    JointScript script;
    script.encoderHiddenSize = encoderHiddenSize;
    // Covers whatever has no entry below, which includes code 0, so silence gives a blank.
    script.fallback = ScriptedDecision{blankId, 0.99f, 1};
    for (int k = 1; k <= kMaxCode; ++k) {
        script.on(k, k, {ScriptedDecision{blankId, 0.99f, 1}});
        script.on(k, std::nullopt, {ScriptedDecision{k, 0.9f, 1}});
    }
    return script;
}

AsrModels makeStandInModels(AsrModelVersion version, const FrontEndOptions& options) {
    // The version decides the hidden size and whether the encoder is fused, overriding the
    // caller's values; the other options are kept.
    FrontEndOptions o = options;
    o.encoderHiddenSize = version.encoderHiddenSize();
    o.fused = version.hasFusedEncoder();
    AsrModels models;
    models.version = version;
    models.preprocessor = makeStandInPreprocessor(o);
    if (!o.fused) models.encoder = makeStandInEncoder(o);
    models.decoder = makeStandInDecoder();
    // Must get the hidden size used by the encoder: the values are code * size + h, and another
    // size would read them as different frame numbers.
    models.joint = makeStandInJoint(codedJointScript(o.encoderHiddenSize, version.blankId()));
    models.vocabulary = codedVocabulary();
    return models;
}

void writeStandInModelSet(const std::filesystem::path& folder, const FrontEndOptions& options) {
    namespace ASR = ModelNames::ASR;
    FrontEndOptions o = options;
    // A separate encoder is always written here, so the preprocessor has to output codes even if
    // the caller asked for a fused one.
    o.fused = false;
    ml::writeCompiledModel(folder / ASR::preprocessorFile, preprocessorDescription(o), optionsToJson(o), {});
    ml::writeCompiledModel(folder / ASR::encoderFile, encoderDescription(o), optionsToJson(o), {});
    // The description and the hyperparameters are taken from the same object, so the two can't
    // disagree.
    const DecoderBehaviour behaviour;
    ml::writeCompiledModel(folder / ASR::decoderFile, standInDecoderDescription(behaviour), behaviour.toJson(), {});
    const JointScript script = codedJointScript(o.encoderHiddenSize);
    ml::writeCompiledModel(folder / ASR::jointV3File, standInJointDescription(o.encoderHiddenSize), script.toJson(), {});
    json vocabulary = json::object();
    for (const auto& [id, piece] : codedVocabulary()) vocabulary[std::to_string(id)] = piece;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the function returns.
    std::ofstream(folder / ASR::vocabularyFile) << vocabulary.dump();
}

}  // namespace tessarine::testing
