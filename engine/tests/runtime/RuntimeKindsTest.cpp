// Behaviour of the network kinds beyond matching the reference: masking of
// padded input, load failures, concurrent predictions, bad inputs.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "GoldenFixture.h"
#include "testing/RandomModels.h"
#include "runtime/CompiledModelFormat.h"
#include "runtime/Model.h"
#include "runtime/ModelError.h"
#include "runtime/dnnl/DnnlRuntime.h"

namespace tessarine::ml {
namespace {

namespace fs = std::filesystem;
using testing::goldenModel;

// Builds a repeatable signal at 16000 samples per second: a steady 300 Hz tone plus a weaker one
// that starts at 2100 Hz and rises, reaching 2520 Hz after one second. The amplitude stays within
// 0.4. A sample depends only on its index, so a short signal is a prefix of a longer one.
std::vector<float> tone(std::int64_t n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 300 * t) + 0.1 * std::sin(2 * M_PI * 2100 * t * (1 + 0.1 * t)));
    }
    return x;
}

// Holds one encoder output. The count is the number of frames stored, the length the number the
// encoder reports as valid; for padded audio the count is larger.
struct Encoded {
    std::vector<float> frames;  // [width, T] as stored
    std::int64_t width = 0, count = 0;
    std::int32_t length = 0;
    // Channels are the outer dimension, so consecutive frames of a channel are adjacent. With 188
    // frames stored, channel 2 of frame 5 is element 2 * 188 + 5 = 381.
    float frame(std::int64_t c, std::int64_t t) const { return frames[c * count + t]; }
};

// Runs audio through the preprocessor and the encoder. The window may be longer than validSamples;
// what follows the valid part still reaches the preprocessor, which is what the masking tests rely
// on.
Encoded encode(const std::vector<float>& window, std::int32_t validSamples) {
    // Loaded on the first call and kept for later ones, so all runs that are compared with each
    // other use the same two models.
    static const ModelPtr preprocessor = Model::load(goldenModel("Preprocessor.mlmodelc"));
    static const ModelPtr encoder = Model::load(goldenModel("Encoder.mlmodelc"));
    const auto features = preprocessor->prediction(DictionaryFeatureProvider(
        {{"audio_signal", testing::floatArray({1, static_cast<std::int64_t>(window.size())}, window)},
         {"audio_length", testing::intArray({1}, {validSamples})}}));
    const auto out = encoder->prediction(*features);
    Encoded e;
    const MultiArrayPtr frames = out->multiArray("encoder");
    e.frames = testing::toFloats(*frames);
    e.width = frames->shape()[1];
    e.count = frames->shape()[2];
    e.length = static_cast<std::int32_t>(out->multiArray("encoder_length")->value(0));
    return e;
}

TEST(EncoderMasking, ValidFramesDoNotDependOnWhatFollowsTheValidAudio) {
    // 48000 samples: 301 mel frames -> 151 -> 76 -> 38; the 15 s window has 188
    // frames. The shortest utterances give fewer frames than an attention head
    // is wide.
    struct Case { std::int32_t samples, frames; };
    // By the same halving, rounded up each time, 1280 samples give 9 mel frames, then 5, 3 and 2,
    // while 400 samples give 3, then 2, 1 and 1.
    for (const Case c : {Case{48000, 38}, Case{400, 1}, Case{1280, 2}}) {
        SCOPED_TRACE(c.samples);
        const std::vector<float> speech = tone(c.samples);
        std::vector<float> padded(240000, 0.0f);
        std::copy(speech.begin(), speech.end(), padded.begin());
        std::vector<float> noisy = padded;
        // Starts right after the valid samples, so the noisy and the padded window are identical
        // up to there and differ only in what the encoder must ignore.
        for (std::size_t i = c.samples; i < noisy.size(); ++i) noisy[i] = 0.5f * std::sin(0.37f * static_cast<float>(i));

        const Encoded alone = encode(speech, c.samples);
        const Encoded inWindow = encode(padded, c.samples);
        const Encoded withNoise = encode(noisy, c.samples);

        EXPECT_EQ(alone.length, c.frames);
        EXPECT_EQ(alone.count, c.frames);
        // The stored frame count follows the window, not the speech: 240000 samples always give
        // 188, while the speech on its own gives only its valid frames.
        EXPECT_EQ(inWindow.count, 188);
        EXPECT_EQ(inWindow.length, c.frames);
        EXPECT_EQ(withNoise.length, c.frames);
        for (std::int64_t ch = 0; ch < alone.width; ++ch) {
            for (std::int64_t t = 0; t < c.frames; ++t) {
                // Exact equality, not a tolerance: padding that leaked in only as a rounding
                // difference would also fail. The assertion ends the test at the first mismatch
                // instead of reporting every channel and frame.
                ASSERT_EQ(inWindow.frame(ch, t), alone.frame(ch, t)) << "channel " << ch << ", frame " << t;
                ASSERT_EQ(withNoise.frame(ch, t), alone.frame(ch, t)) << "channel " << ch << ", frame " << t;
                // A NaN would already fail the comparisons above, since it never equals itself,
                // but matching infinities would pass them.
                ASSERT_TRUE(std::isfinite(alone.frame(ch, t)));
            }
            // Frames after the valid ones must be exactly zero, so that a reader who runs past the
            // length finds a defined value.
            for (std::int64_t t = c.frames; t < 188; ++t) ASSERT_EQ(inWindow.frame(ch, t), 0.0f);
        }
    }
}

TEST(EncoderMasking, FullWindowGivesOneFramePer1280Samples) {
    // With no padding at all, every stored frame is valid: 1501 mel frames shrink to 751, 376 and
    // 188.
    const Encoded full = encode(tone(240000), 240000);
    EXPECT_EQ(full.count, 188);
    EXPECT_EQ(full.length, 188);  // ceil(240000 / 1280)
}

// Gives each test its own writable copy of the four models, so that damaging them leaves the
// committed fixtures as they are. The helpers read and edit the JSON description inside that copy.
class LoadFailure : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // directories. The path is the same each time SetUp runs within one test, which the case
        // tables rely on.
        dir_ = fs::temp_directory_path() /
               ("tessarine-kinds-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier, aborted run with the same process id may have left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* name : {"Encoder.mlmodelc", "JointDecisionv3.mlmodelc", "Decoder.mlmodelc",
                                 "Preprocessor.mlmodelc"}) {
            fs::copy(goldenModel(name), dir_ / name, fs::copy_options::recursive);
        }
    }
    void TearDown() override { fs::remove_all(dir_); }

    nlohmann::json description(const std::string& model) const {
        std::ifstream in(dir_ / model / kDescriptionFileName);
        return nlohmann::json::parse(in);
    }
    // Parses the description, lets the caller change it and writes it back whole. The output
    // stream is a temporary that closes at the end of the statement, so the text is complete on
    // disk before a load follows.
    void rewrite(const std::string& model, const std::function<void(nlohmann::json&)>& edit) const {
        nlohmann::json j = description(model);
        edit(j);
        std::ofstream(dir_ / model / kDescriptionFileName) << j.dump();
    }
    // Returns a reference into j, so an assignment by the caller changes the document itself. An
    // unknown name throws; otherwise a renamed tensor in the fixture would leave a case running on
    // undamaged data.
    static nlohmann::json& tensorEntry(nlohmann::json& j, const std::string& name) {
        for (auto& t : j["tensors"]) {
            if (t["name"] == name) return t;
        }
        throw std::logic_error("no tensor " + name);
    }

    fs::path dir_;
};

// Each case damages one thing in a fresh copy, then loads the model and checks which file the
// error names and what it says about it.
TEST_F(LoadFailure, DamagedModelsFailWithTheFileAndTheProblem) {
    struct Case {
        const char* what;
        const char* model;
        std::function<void()> damage;
        std::string file;     // the file the error must name
        std::string problem;  // and what it must say
    };
    const std::string encoder = "Encoder.mlmodelc", joint = "JointDecisionv3.mlmodelc", decoder = "Decoder.mlmodelc";
    // Called while the table is built to give the expected file, and again later when the damage
    // is done. Both give the same path, because recreating the directory does not change dir_.
    auto weightsOf = [&](const std::string& m) { return (dir_ / m / kWeightFileName).string(); };
    auto descriptionOf = [&](const std::string& m) { return (dir_ / m / kDescriptionFileName).string(); };
    const std::vector<Case> cases = {
        {"missing weights", "Encoder.mlmodelc", [&] { fs::remove(weightsOf(encoder)); }, weightsOf(encoder),
         "file is missing"},
        {"truncated weights", "Encoder.mlmodelc",
         [&] { fs::resize_file(weightsOf(encoder), fs::file_size(weightsOf(encoder)) / 2); }, weightsOf(encoder),
         "is truncated"},
        {"tensor listed beyond the end of the file", "JointDecisionv3.mlmodelc",
         [&] {
             // Moves the tensor to byte 6400000, past the end of the weight file. The file itself
             // stays whole, so the table entry alone has to reveal the problem.
             rewrite(joint, [](nlohmann::json& j) { tensorEntry(j, "out.bias")["offset"] = 64 * 100000; });
         },
         weightsOf(joint), "is truncated: tensor 'out.bias'"},
        {"tensor the kind needs is not in the table", "Decoder.mlmodelc",
         [&] {
             // Only the name in the table changes; the data stays in the weight file. The loader
             // must therefore look for the tensors its kind needs, not just check the ones listed.
             rewrite(decoder, [](nlohmann::json& j) { tensorEntry(j, "lstm.weight_hh_l1")["name"] = "lstm.weight_hh_1"; });
         },
         weightsOf(decoder), "tensor 'lstm.weight_hh_l1' is missing"},
        {"tensor shape not the one its kind implies", "JointDecisionv3.mlmodelc",
         [&] {
             // Swapping the dimensions keeps 24 * 26 = 624 elements, so the byte count still fits
             // and only a comparison of the shape itself can notice.
             rewrite(joint, [](nlohmann::json& j) { tensorEntry(j, "out.weight")["shape"] = {24, 26}; });
         },
         weightsOf(joint), "tensor 'out.weight' has shape [24, 26], expected [26, 24]"},
        {"hyper-parameter contradicting the tensors", "Encoder.mlmodelc",
         [&] { rewrite(encoder, [](nlohmann::json& j) { j["hyperParameters"]["ffn_dim"] = 96; }); }, weightsOf(encoder),
         "tensor 'layers.0.ff1.linear1.weight' has shape [64, 32], expected [96, 32]"},
        {"declared output not matching the kind", "Encoder.mlmodelc",
         [&] {
             // The tensors are untouched and agree with the hyper-parameters, so the error names
             // the description and not the weight file.
             rewrite(encoder, [](nlohmann::json& j) { j["outputs"][0]["shape"] = {1, 1024, -1}; });
         },
         descriptionOf(encoder), "output 'encoder' is declared as float32 [1, 1024, -1], but this encoder produces float32 [1, 24, -1]"},
        {"weights in a type the runtime cannot compute with", "JointDecisionv3.mlmodelc",
         [&] { rewrite(joint, [](nlohmann::json& j) { tensorEntry(j, "enc.weight")["type"] = "int32"; }); },
         weightsOf(joint), "tensor 'enc.weight' is stored as int32"},
        {"missing hyper-parameter", "Decoder.mlmodelc",
         [&] { rewrite(decoder, [](nlohmann::json& j) { j["hyperParameters"].erase("hidden_size"); }); },
         descriptionOf(decoder), "the decoder hyper-parameter 'hidden_size' is missing"},
        {"blank id inside the vocabulary", "Decoder.mlmodelc",
         [&] { rewrite(decoder, [](nlohmann::json& j) { j["hyperParameters"]["blank_id"] = 5; }); },
         descriptionOf(decoder), "'blank_id' must not name a vocabulary token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores undamaged copies before each case; without this the damage would add up and a
        // later case could fail for an earlier reason.
        TearDown();
        SetUp();
        c.damage();
        try {
            Model::load(dir_ / c.model);
            // Reached only when the load did not throw. It records a failure without ending the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::loadFailed);
            // Searching backwards from position 0 can match only at the start, so 0 means the
            // description begins with the file's path, and not merely that the path occurs
            // somewhere in it.
            EXPECT_EQ(e.description().rfind(c.file + ": ", 0), 0u) << e.description();
            EXPECT_NE(e.description().find(c.problem), std::string::npos) << e.description();
        }
    }
}

// What a description or weight file may say is bounded by what a network
// plausibly is, so that a few bytes cannot make a load or a window cost
// gigabytes or give numbers that are not numbers.
TEST_F(LoadFailure, ImplausibleModelsAreRefusedAtLoad) {
    struct Case {
        const char* what;
        const char* model;
        std::function<void()> damage;
        bool inWeights;       // the error names the weight file, else the description
        std::string problem;
    };
    const std::string preprocessor = "Preprocessor.mlmodelc", joint = "JointDecisionv3.mlmodelc";
    const std::string decoder = "Decoder.mlmodelc";
    // Returns an action that sets one hyper-parameter when the case runs. The outer lambda copies
    // its captures, because the parameters of hyper are gone by then; the inner one may use
    // references, since rewrite calls it at once.
    auto hyper = [&](const std::string& model, const char* name, nlohmann::json value) {
        return [=, this] { rewrite(model, [&](nlohmann::json& j) { j["hyperParameters"][name] = value; }); };
    };
    // The bounds in the messages follow from the audio settings: at 16000 samples per second a hop
    // of 40 gives 400 frames a second and a hop of 16 gives 1000. The limit of 257 mel bands
    // equals the frequency bins of a 512-point transform, 512 / 2 + 1.
    const std::vector<Case> cases = {
        {"one-sample hop", "Preprocessor.mlmodelc", hyper(preprocessor, "hop_length", 1), false,
         "hyper-parameter 'hop_length' is 1, outside 40...2147483647"},
        {"a hop of a millisecond: 1000 frames a second", "Preprocessor.mlmodelc", hyper(preprocessor, "hop_length", 16),
         false, "hyper-parameter 'hop_length' is 16, outside 40...2147483647"},
        {"an enormous window", "Preprocessor.mlmodelc", hyper(preprocessor, "n_fft", 65536), false,
         "hyper-parameter 'n_fft' is 65536, outside 2...4096"},
        {"a rate of 1 Hz", "Preprocessor.mlmodelc", hyper(preprocessor, "sample_rate", 1), false,
         "hyper-parameter 'sample_rate' is 1, outside 1000...768000"},
        {"more mel bands than frequency bins", "Preprocessor.mlmodelc", hyper(preprocessor, "n_mels", 300), false,
         "hyper-parameter 'n_mels' is 300, outside 1...257"},
        {"a negative duration", "JointDecisionv3.mlmodelc",
         hyper(joint, "durations", nlohmann::json::array({0, 1, -2, 3, 4})), false,
         "hyper-parameter 'durations' must not hold a negative duration"},
        {"a NaN weight", "Decoder.mlmodelc",
         [&] {
             const nlohmann::json j = description(decoder);
             for (const auto& t : j["tensors"]) {
                 // The bit pattern written below is a NaN only when read as float32, so tensors of
                 // other types are passed over. After the first match the action returns, and a
                 // single bad value has to be enough for a refusal.
                 if (t["type"] != "float32") continue;
                 // Opening for both reading and writing keeps the existing contents; output mode
                 // alone would empty the file and turn this into a case of truncated weights.
                 std::fstream file(dir_ / decoder / kWeightFileName, std::ios::in | std::ios::out | std::ios::binary);
                 file.seekp(t["offset"].get<std::int64_t>());
                 const float nan = std::numeric_limits<float>::quiet_NaN();
                 file.write(reinterpret_cast<const char*>(&nan), sizeof nan);
                 return;
             }
         },
         true, "holds a value that is not a finite number (NaN or infinity)"},
        {"a description that is a device", "Decoder.mlmodelc",
         [&] {
             // The link cannot be created while the path exists, so the real description goes
             // first. The device never reaches an end of file, so reading it to the end would not
             // finish.
             fs::remove(dir_ / decoder / kDescriptionFileName);
             fs::create_symlink("/dev/zero", dir_ / decoder / kDescriptionFileName);
         },
         false, "cannot be read: Not a regular file"},
        {"a description far larger than any network's", "Decoder.mlmodelc",
         [&] {
             // The text is read before the file is opened for writing, which empties it. Leading
             // blanks are valid JSON, so the 17825792 spaces leave a correct description that only
             // its size can rule out.
             const std::string text = description(decoder).dump();
             std::ofstream(dir_ / decoder / kDescriptionFileName) << std::string(17 << 20, ' ') << text;
         },
         false, "cannot be read: File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.damage();
        // Built from the case's flag, as a problem in the values of the weights is reported
        // against the weight file and one in the settings against the description.
        const fs::path file = dir_ / c.model / (c.inWeights ? kWeightFileName : kDescriptionFileName);
        try {
            Model::load(dir_ / c.model);
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::loadFailed);
            // Beyond the kind of failure, the cause must say that the model's content is at fault,
            // including for the device and the oversized description.
            EXPECT_EQ(e.cause(), ModelError::Cause::content);
            EXPECT_EQ(e.description().rfind(file.string() + ": ", 0), 0u) << e.description();
            EXPECT_NE(e.description().find(c.problem), std::string::npos) << e.description();
        }
    }
}

// Makes the same prediction three ways, with the top-k outputs by default, omitted and written
// into given arrays, and compares the later two with the first.
TEST_F(LoadFailure, TopKIsComputedOnlyForCallersThatWantIt) {
    const ModelPtr joint = Model::load(dir_ / "JointDecisionv3.mlmodelc");
    DictionaryFeatureProvider in({{"encoder_step", testing::floatArray({1, 24, 1}, std::vector<float>(24, 0.5f))},
                                  {"decoder_step", testing::floatArray({1, 16, 1}, std::vector<float>(16, -0.25f))}});
    const auto all = joint->prediction(in);
    ASSERT_TRUE(all->multiArray("top_k_ids"));
    ASSERT_TRUE(all->multiArray("top_k_logits"));

    PredictionOptions omitted;
    omitted.omittedOutputs = {"top_k_ids", "top_k_logits"};
    const auto without = joint->prediction(in, omitted);
    // An omitted output must be absent from the result, not present and empty, and leaving it out
    // must not change the chosen token.
    EXPECT_FALSE(without->contains("top_k_ids"));
    EXPECT_FALSE(without->contains("top_k_logits"));
    EXPECT_EQ(without->multiArray("token_id")->value(0), all->multiArray("token_id")->value(0));

    // Wanted with backings: written into them, as the decoding loop does.
    PredictionOptions backed;
    // One element for each of the four candidates; the ids are integers and the logits floats, so
    // each backing has its output's type.
    const MultiArrayPtr ids = MultiArray::make({4}, DataType::int32);
    const MultiArrayPtr logits = MultiArray::make({4}, DataType::float32);
    backed.outputBackings = {{"top_k_ids", ids}, {"top_k_logits", logits}};
    const auto into = joint->prediction(in, backed);
    // Pointer equality shows that the result is the given array itself and not a copy beside it.
    EXPECT_EQ(into->multiArray("top_k_ids"), ids);
    for (std::int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ids->value(i), all->multiArray("top_k_ids")->value(i));
        EXPECT_EQ(logits->value(i), all->multiArray("top_k_logits")->value(i));
    }
}

// The committed broken fixture: written by the exporter, so its format is sound,
// but its description claims a vocabulary its tensors do not have.
TEST(LoadFailureFixture, ExportedModelInconsistentWithItsKindIsRefused) {
    const fs::path model = testing::goldenDirectory() / "broken" / "JointDecisionv3.mlmodelc";
    try {
        Model::load(model);
        ADD_FAILURE() << "loaded";
    } catch (const ModelError& e) {
        // The description asks for 27 output rows while the tensor has 26. The whole message is
        // compared here, and it names the weight file although the claim stands in the
        // description.
        EXPECT_EQ(e.description(), (model / kWeightFileName).string() +
                                       ": tensor 'out.weight' has shape [26, 24], expected [27, 24]");
    }
}

TEST(DecoderInput, TokenOutsideTheVocabularyFailsThePrediction) {
    const ModelPtr decoder = Model::load(goldenModel("Decoder.mlmodelc"));
    const auto& shape = decoder->modelDescription().input("h_in")->shape;
    // The ids -1 and 20 lie on either side of the small vocabulary; 8191 and 8193 are the
    // neighbours of the blank 8192, which is accepted although it is no vocabulary token. A range
    // check up to the blank would let 20 and 8191 through.
    for (std::int32_t token : {-1, 20, 8191, 8193}) {
        SCOPED_TRACE(token);
        DictionaryFeatureProvider in({{"targets", testing::intArray({1, 1}, {token})},
                                      {"target_length", testing::intArray({1}, {1})},
                                      {"h_in", MultiArray::make(shape, DataType::float32)},
                                      {"c_in", MultiArray::make(shape, DataType::float32)}});
        try {
            decoder->prediction(in);
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            // The model itself loaded, so the error is of the prediction kind. The same decoder
            // goes on to the next token, so each refusal is also checked after an earlier one.
            EXPECT_EQ(e.kind(), ModelError::Kind::predictionFailed);
            EXPECT_NE(e.description().find("target token " + std::to_string(token) + " is outside the vocabulary"),
                      std::string::npos);
        }
    }
}

// Two threads on one loaded model (each with its own inputs) get exactly what
// one thread gets; mid-size random models make the kernels use several threads
// and the matrix-vector path split its rows.
TEST(Concurrency, TwoThreadsOnOneModelGetTheResultsOfOne) {
    const fs::path dir = fs::temp_directory_path() / ("tessarine-concurrency-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // The sizes of the three models have to fit together: the encoder takes 32 mel bands and gives
    // 48 channels, the decoder has 300 tokens, the blank 8192 and two layers of 192, and the joint
    // reads vectors of 48 and 192.
    testing::writeRandomEncoder(dir / "Encoder.mlmodelc", {32, 16, 64, 2, 4, 128, 9, 48});
    testing::writeRandomDecoder(dir / "Decoder.mlmodelc", {300, 8192, 192, 2});
    testing::writeRandomJoint(dir / "Joint.mlmodelc", {48, 192, 256, 300, 8192, 8});
    ModelConfiguration twoThreads;
    twoThreads.threadCount = 2;
    const ModelPtr encoder = Model::load(dir / "Encoder.mlmodelc", twoThreads);
    const ModelPtr decoder = Model::load(dir / "Decoder.mlmodelc", twoThreads);
    const ModelPtr joint = Model::load(dir / "Joint.mlmodelc", twoThreads);
    fs::remove_all(dir);  // the weights stay mapped

    // One run: encode features, then decode a fixed token sequence with the joint
    // reading successive encoder frames; everything produced is collected.
    auto run = [&](int seed) {
        std::vector<float> collected;
        std::vector<float> mel(32 * 200);
        // The seed changes the frequency of the input, and below also the valid length, 180 or 179
        // of the 200 frames, and the tokens, so the two runs differ at every stage.
        for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.01f * static_cast<float>(i * (seed + 1)));
        const auto enc = encoder->prediction(DictionaryFeatureProvider(
            {{"mel", testing::floatArray({1, 32, 200}, mel)}, {"mel_length", testing::intArray({1}, {180 - seed})}}));
        const MultiArrayPtr frames = enc->multiArray("encoder");
        auto all = testing::toFloats(*frames);
        collected.insert(collected.end(), all.begin(), all.end());
        // State, backings and step buffer are local to a run. Concurrent runs share only the
        // loaded models, so a difference between them and a lone run points at the models.
        auto h = MultiArray::make({2, 1, 192}, DataType::float32);
        auto c = MultiArray::make({2, 1, 192}, DataType::float32);
        PredictionOptions inPlace;
        inPlace.outputBackings = {{"h_out", h}, {"c_out", c}};
        auto step = MultiArray::make({1, 48, 1}, DataType::float32);
        for (std::int32_t s = 0; s < 20; ++s) {
            // The sequence starts with the blank; the remainder keeps later tokens within 0 to
            // 299. For step 9 and seed 1, 9 * 37 + 1 = 334 becomes 34.
            const std::int32_t token = s == 0 ? 8192 : (s * 37 + seed) % 300;
            const auto dec = decoder->prediction(DictionaryFeatureProvider({{"targets", testing::intArray({1, 1}, {token})},
                                                                            {"target_length", testing::intArray({1}, {1})},
                                                                            {"h_in", h},
                                                                            {"c_in", c}}),
                                                 inPlace);
            for (std::int64_t i = 0; i < 48; ++i) step->data<float>()[i] = frames->data<float>()[i * frames->strides()[1] + s];
            const auto out = joint->prediction(
                DictionaryFeatureProvider({{"encoder_step", step}, {"decoder_step", dec->multiArray("decoder")}}));
            for (const char* name : {"token_id", "token_prob", "duration", "top_k_ids", "top_k_logits"}) {
                auto v = testing::toFloats(*out->multiArray(name));
                collected.insert(collected.end(), v.begin(), v.end());
            }
        }
        return collected;
    };
    // Both references are computed one after the other, before any second thread starts.
    const std::vector<float> expectedA = run(0), expectedB = run(1);
    // Were the two results equal, one thread receiving the other's data would go unnoticed, so the
    // test has no meaning past this point without a difference.
    ASSERT_NE(expectedA, expectedB);
    std::vector<float> gotA, gotB;
    // Three rounds give the threads more chance to overlap. Only the last result is kept, and each
    // thread writes a vector of its own, so no lock is needed.
    std::jthread a([&] {
        for (int i = 0; i < 3; ++i) gotA = run(0);
    });
    std::jthread b([&] {
        for (int i = 0; i < 3; ++i) gotB = run(1);
    });
    // The threads would otherwise join only when destroyed, after the comparisons below had read
    // vectors still being written.
    a.join();
    b.join();
    EXPECT_EQ(gotA, expectedA);
    EXPECT_EQ(gotB, expectedB);
}

// More threads than cores are never started (65536 once crashed the OpenMP runtime).
TEST(ThreadCount, CountsAboveTheCoresRunOnTheCores) {
    const int cores = dnnl_rt::onlineCoreCount();
    // Zero and negative counts mean all online cores, a count of 1 is kept, and anything above the
    // cores is cut down to them.
    EXPECT_EQ(dnnl_rt::resolveThreadCount(0), cores);
    EXPECT_EQ(dnnl_rt::resolveThreadCount(-3), cores);
    EXPECT_EQ(dnnl_rt::resolveThreadCount(1), 1);
    EXPECT_EQ(dnnl_rt::resolveThreadCount(100000), cores);
    const fs::path dir = fs::temp_directory_path() / ("tessarine-many-threads-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    testing::writeRandomJoint(dir / "Joint.mlmodelc", {512, 256, 512, 1000, 8192, 0});
    ModelConfiguration many;
    // Goes through a real load and prediction, so the limit is shown to hold where threads are
    // started and not just in the function that computes it. Only the presence of a result matters
    // here.
    many.threadCount = 65536;
    const ModelPtr joint = Model::load(dir / "Joint.mlmodelc", many);
    fs::remove_all(dir);
    DictionaryFeatureProvider in({{"encoder_step", testing::floatArray({1, 512, 1}, std::vector<float>(512, 0.1f))},
                                  {"decoder_step", testing::floatArray({1, 256, 1}, std::vector<float>(256, 0.2f))}});
    EXPECT_TRUE(joint->prediction(in)->multiArray("token_id"));
}

// The configured thread count changes how work is split, not the answer.
TEST(ThreadCount, OneAndTwoThreadsAgree) {
    const fs::path dir = fs::temp_directory_path() / ("tessarine-threads-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    testing::writeRandomJoint(dir / "Joint.mlmodelc", {512, 256, 512, 1000, 8192, 0});
    ModelConfiguration one, two;
    one.threadCount = 1;
    two.threadCount = 2;
    const ModelPtr a = Model::load(dir / "Joint.mlmodelc", one);
    const ModelPtr b = Model::load(dir / "Joint.mlmodelc", two);
    fs::remove_all(dir);
    std::vector<float> e(512), d(256);
    // Varying inputs make the rows of the result depend on different values; with constant ones,
    // some mistakes in dividing the work could cancel out.
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = std::cos(0.3f * static_cast<float>(i));
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::sin(0.7f * static_cast<float>(i));
    DictionaryFeatureProvider in({{"encoder_step", testing::floatArray({1, 512, 1}, e)},
                                  {"decoder_step", testing::floatArray({1, 256, 1}, d)}});
    const auto x = a->prediction(in);
    const auto y = b->prediction(in);
    EXPECT_EQ(x->multiArray("token_id")->value(0), y->multiArray("token_id")->value(0));
    // The probability is compared exactly, so even a rounding difference between one and two
    // threads fails the test.
    EXPECT_EQ(x->multiArray("token_prob")->value(0), y->multiArray("token_prob")->value(0));
}

// Under an address-space limit that leaves less than the generator's headroom,
// creating a primitive must fail with bad_alloc (an error the caller reports)
// rather than let the code generator crash. Run in a child process, whose
// limit cannot disturb the other tests.
TEST(CodeSpace, AnAddressSpaceLimitIsRefusedBeforeThePrimitiveIsMade) {
    // Runs the check in a forked child and turns the outcome into a number: 0 for accepted, 1 for
    // refused, 3 if the limit could not be set. The child leaves through _exit, so it neither
    // continues with the parent's tests nor flushes output buffers inherited from it.
    auto childExit = [](bool limited) {
        const pid_t child = ::fork();
        if (child == 0) {
            if (limited) {
                long pages = 0;
                // The first number in statm is the size of the process's address space in pages,
                // hence the multiplication by the page size: 50000 pages of 4096 bytes are
                // 204800000 bytes.
                std::ifstream("/proc/self/statm") >> pages;
                const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
                // The limit counts all address space already in use, so it is set relative to
                // that. A quarter of the headroom lets the child keep running while remaining less
                // than the check asks for.
                const rlimit limit{used + (dnnl_rt::kCodeSpaceHeadroom / 4), RLIM_INFINITY};
                if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
            }
            try {
                dnnl_rt::requireCodeSpace();
            } catch (const std::bad_alloc&) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal gives 128 plus the signal number, as shells report it, so a
        // segmentation fault appears as 139 and cannot be mistaken for a refusal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    // The run without a limit comes first and must succeed; it shows that the refusal in the
    // second run is due to the limit and not to the machine.
    EXPECT_EQ(childExit(false), 0);
    EXPECT_EQ(childExit(true), 1);
}

}  // namespace
}  // namespace tessarine::ml
