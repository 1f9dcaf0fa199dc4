/*
 * Builds a tiny compiled model in a temporary directory, edits or damages its files, and checks
 * what loading and predicting then report. The registered factory reads one float from the weights
 * and may fail the load; the kernel it returns multiplies by that float, so results can be worked
 * out by hand. Each test starts from a freshly written model. Error texts are compared word for
 * word, apart from endings that come from the parser or the system, so rewording a message means
 * changing it here too.
 */
#include "runtime/CompiledModelFormat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <thread>

#include <unistd.h>

#include "runtime/Model.h"
#include "runtime/ModelError.h"

namespace tessarine::ml {
namespace {

namespace fs = std::filesystem;

/// y = x × scale, with "scale" read from the weight file.
class ScaleKernel final : public ModelKernel {
public:
    explicit ScaleKernel(float scale) : scale_(scale) {}
    // x is used without a null, type or shape check, since an unfit input has to end in a
    // ModelError before a kernel runs. The method changes no member, which lets threads share one
    // kernel.
    void predict(const FeatureProvider& inputs, const PredictionOptions& options,
                 DictionaryFeatureProvider& outputs) const override {
        const MultiArrayPtr x = inputs.multiArray("x");
        // Gives the caller's backing array when the options name one for y, otherwise an array to
        // fill. y takes x's shape because each input element maps to one output.
        MultiArrayPtr y = outputArray(options, "y", x->shape(), DataType::float32);
        for (std::int64_t i = 0; i < x->count(); ++i) y->setValue(i, x->value(i) * scale_);
        outputs.set("y", y);
    }

private:
    float scale_;
};

ModelDescription scaleDescription() {
    ModelDescription d;
    d.kind = "test.scale";
    // The -1 leaves the second dimension open: [1, 3] and [1, 8] both fit, [2, 3] does not, and
    // error texts print it as N.
    d.inputs = {{"x", FeatureType::multiArray, DataType::float32, {1, -1}, false}};
    d.outputs = {{"y", FeatureType::multiArray, DataType::float32, {1, -1}, false}};
    return d;
}

class CompiledModelFormatTest : public ::testing::Test {
protected:
    // Also called by hand between damage cases, so it must work repeatedly: the kind is registered
    // again and the directory rebuilt from nothing.
    void SetUp() override {
        ModelKindRegistry::shared().add("test.scale", [](const ModelSpec& spec, const ModelConfiguration&) {
            const std::int64_t shape[] = {1};
            // Asks for type and shape as well as name, so a wrong tensor fails the load here. The
            // value is copied into the kernel, which then needs no reference to the spec.
            const Tensor& t = spec.weights.tensor("scale", TensorType::float32, shape);
            return std::make_unique<ScaleKernel>(t.as<float>()[0]);
        });
        // Process id and test name keep tests that run in parallel processes out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("tessarine-format-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        model_ = dir_ / "Scale.mlmodelc";
        // The 3-byte tensor comes first so that scale can't directly follow it: header at 0,
        // padding at 64, scale at 128, file end at 192. Tests address the tensors by this order,
        // padding as index 0 and scale as index 1.
        writeCompiledModel(model_, scaleDescription(), {{"note", "test"}},
                           {TensorData::from("padding", TensorType::int8, {3}, std::vector<std::int8_t>{1, 2, 3}),
                            TensorData::from("scale", TensorType::float32, {1}, std::vector<float>{2.5f})});
    }
    // remove_all accepts a path that is already gone, as after the damage test.
    void TearDown() override { fs::remove_all(dir_); }

    nlohmann::json description() const {
        std::ifstream in(model_ / kDescriptionFileName);
        return nlohmann::json::parse(in);
    }
    // The temporary stream truncates the file and closes at the end of the statement, so a load
    // that follows sees the whole text.
    void writeDescription(const nlohmann::json& j) const { std::ofstream(model_ / kDescriptionFileName) << j.dump(); }

    /// Loads the model and returns the load error's description ("" when it loads).
    std::string loadError() const {
        try {
            Model::load(model_);
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::loadFailed);
            return e.description();
        }
        return "";
    }

    fs::path dir_;
    fs::path model_;
};

TEST_F(CompiledModelFormatTest, WrittenModelLoadsWithAlignedTensorsAndPredicts) {
    ModelSpec spec = readCompiledModel(model_);
    for (const auto& [name, tensor] : spec.weights.tensors()) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tensor.data) % 64, 0u) << name;
    }
    EXPECT_EQ(spec.hyperParameters["note"], "test");

    ModelConfiguration config;
    config.computeUnits = ComputeUnits::cpuOnly;
    ModelPtr model = Model::load(model_, config);
    EXPECT_EQ(model->modelDescription().kind, "test.scale");
    EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuOnly);

    auto x = MultiArray::make({1, 3}, DataType::float32);
    for (int i = 0; i < 3; ++i) x->setValue(i, i + 1);
    DictionaryFeatureProvider in({{"x", x}});
    auto out = model->prediction(in);
    auto y = out->multiArray("y");
    ASSERT_TRUE(y);
    EXPECT_EQ(y->value(2), 7.5);

    // An output backing receives the values in place.
    auto backing = MultiArray::make({1, 3}, DataType::float32);
    PredictionOptions options;
    options.outputBackings["y"] = backing;
    DictionaryFeatureProvider reused;
    model->prediction(in, options, reused);
    // Compares pointers: the provider must hand back the very array that was passed in, not an
    // equal copy.
    EXPECT_EQ(reused.multiArray("y"), backing);
    EXPECT_EQ(backing->value(0), 2.5);
}

TEST_F(CompiledModelFormatTest, PredictionRejectsMissingOrMisshapenInputsAndBackings) {
    ModelPtr model = Model::load(model_);
    // Gives an empty string when the prediction succeeds, so an input accepted by mistake shows up
    // as a text mismatch.
    auto describe = [&](const DictionaryFeatureProvider& in, const PredictionOptions& options = {}) -> std::string {
        try {
            model->prediction(in, options);
        } catch (const ModelError& e) {
            return e.description();
        }
        return "";
    };
    EXPECT_EQ(describe(DictionaryFeatureProvider()), "Model prediction failed: input 'x' is missing");
    EXPECT_EQ(describe(DictionaryFeatureProvider({{"x", MultiArray::make({2, 3}, DataType::float32)}})),
              "Model prediction failed: input 'x' has shape [2, 3], expected [1, N]");
    EXPECT_EQ(describe(DictionaryFeatureProvider({{"x", MultiArray::make({1, 3}, DataType::int32)}})),
              "Model prediction failed: input 'x' has type int32, expected float32");
    EXPECT_EQ(describe(DictionaryFeatureProvider({{"x", FeatureValue::int64(3)}})),
              "Model prediction failed: input 'x' is a int64, expected a multi-array");
    PredictionOptions wrong;
    // [1, 4] would fit the declared [1, -1]; it is refused because this input has 3 elements and y
    // must match it.
    wrong.outputBackings["y"] = MultiArray::make({1, 4}, DataType::float32);
    EXPECT_EQ(describe(DictionaryFeatureProvider({{"x", MultiArray::make({1, 3}, DataType::float32)}}), wrong),
              "Model prediction failed: output backing for 'y' has shape [1, 4] float32, expected [1, 3] float32");
}

TEST_F(CompiledModelFormatTest, DamagedModelsFailWithTheFileAndTheProblem) {
    const std::string bin = (model_ / kWeightFileName).string();
    const std::string desc = (model_ / kDescriptionFileName).string();

    struct Case {
        const char* what;
        std::function<void()> damage;
        std::string expected;
    };
    // Numbers follow from SetUp's layout. Cutting 10 bytes leaves 182, and although scale itself
    // ends at 132 the full padded size is enforced. Offset 192 is aligned, so it fails on length
    // instead: 192 + 4 = 196 exceeds the file. An empty expected text marks the JSON case, whose
    // ending comes from the parser.
    const std::vector<Case> cases = {
        {"missing weights", [&] { fs::remove(bin); }, bin + ": file is missing"},
        {"truncated weights", [&] { fs::resize_file(bin, fs::file_size(bin) - 10); },
         bin + ": is truncated: 182 bytes, expected 192"},
        {"too short for a header", [&] { fs::resize_file(bin, 10); },
         bin + ": is truncated: 10 bytes, shorter than its 64-byte header"},
        {"bad magic",
         [&] {
             std::fstream f(bin, std::ios::in | std::ios::out | std::ios::binary);
             f.write("XXXX", 4);
         },
         bin + ": is not a weight file (bad magic)"},
        {"missing description", [&] { fs::remove(desc); }, desc + ": file is missing"},
        {"malformed description", [&] { std::ofstream(desc) << "{\"format\": "; }, ""},
        {"unknown kind",
         [&] {
             auto j = description();
             j["kind"] = "no-such-kind";
             writeDescription(j);
         },
         desc + ": unknown model kind 'no-such-kind'"},
        {"tensor named but absent",
         [&] {
             auto j = description();
             j["tensors"][1]["name"] = "other";
             writeDescription(j);
         },
         bin + ": tensor 'scale' is missing"},
        {"tensor past the end",
         [&] {
             auto j = description();
             j["tensors"][1]["offset"] = 192;
             writeDescription(j);
         },
         bin + ": is truncated: tensor 'scale' needs bytes 192...196 but the file has 192"},
        {"size that does not match the shape",
         [&] {
             auto j = description();
             j["tensors"][1]["shape"] = {2};
             writeDescription(j);
         },
         desc + ": tensor 'scale' declares 4 bytes, but float32 [2] needs 8"},
        {"misaligned tensor",
         [&] {
             auto j = description();
             j["tensors"][1]["offset"] = 130;
             writeDescription(j);
         },
         desc + ": tensor 'scale' starts at offset 130, which is not a 64-byte aligned position after the header"},
        {"newer format",
         [&] {
             auto j = description();
             j["formatVersion"] = 2;
             writeDescription(j);
         },
         desc + ": has format version 2, this build reads version 1"},
    };
    for (const Case& c : cases) {
        SetUp();
        c.damage();
        const std::string error = loadError();
        if (c.expected.empty()) {
            EXPECT_TRUE(error.starts_with(desc + ": is not valid JSON: ")) << c.what << ": " << error;
        } else {
            EXPECT_EQ(error, c.expected) << c.what;
        }
    }
    fs::remove_all(dir_);
    EXPECT_EQ(loadError(), model_.string() + ": model directory does not exist");
}

TEST_F(CompiledModelFormatTest, FailuresOfTheSystemAreToldApartFromDamagedFiles) {
    // A kind that cannot get the memory it needs: nothing is wrong with the files.
    ModelKindRegistry::shared().add("test.oom", [](const ModelSpec&, const ModelConfiguration&) -> std::unique_ptr<ModelKernel> {
        throw std::bad_alloc();
    });
    nlohmann::json j = description();
    j["kind"] = "test.oom";
    writeDescription(j);
    try {
        Model::load(model_);
        FAIL() << "loaded";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.cause(), ModelError::Cause::system);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(e.description().rfind(model_.string() + ": out of memory", 0), 0u) << e.description();
    }
    // The description still names test.oom, so a content cause shows that the short weight file is
    // rejected before the factory runs.
    fs::resize_file(model_ / kWeightFileName, 10);
    try {
        Model::load(model_);
        FAIL() << "loaded";
    } catch (const ModelError& e) {
        EXPECT_EQ(e.cause(), ModelError::Cause::content);
    }
}

// Makes scale the int8 [3] tensor while the factory wants float32 [1]. Type and shape both differ,
// and the type is what gets reported. The second tensor is renamed so that the name scale stays
// unique.
TEST_F(CompiledModelFormatTest, WrongTensorShapeIsReportedByTheKind) {
    auto j = description();
    j["tensors"][0]["name"] = "scale";
    j["tensors"][1]["name"] = "unused";
    writeDescription(j);
    EXPECT_EQ(loadError(), (model_ / kWeightFileName).string() + ": tensor 'scale' has type int8, expected float32");
}

// Each thread has its own arrays and result vector and shares only the model. For base 1 the
// inputs run from 1 to 8, giving 2.5 and 20; for base 2 from 2 to 9, giving 5 and 22.5, so outputs
// mixed up between threads would show.
TEST_F(CompiledModelFormatTest, ConcurrentPredictionsOnOneModelAgree) {
    ModelPtr model = Model::load(model_);
    auto run = [&](float base, std::vector<double>& out) {
        for (int round = 0; round < 200; ++round) {
            auto x = MultiArray::make({1, 8}, DataType::float32);
            for (int i = 0; i < 8; ++i) x->setValue(i, base + i);
            auto y = model->prediction(DictionaryFeatureProvider({{"x", x}}))->multiArray("y");
            out.assign({y->value(0), y->value(7)});
        }
    };
    std::vector<double> a, b;
    std::thread t1(run, 1.0f, std::ref(a));
    std::thread t2(run, 2.0f, std::ref(b));
    t1.join();
    t2.join();
    EXPECT_EQ(a, (std::vector<double>{2.5, 20.0}));
    EXPECT_EQ(b, (std::vector<double>{5.0, 22.5}));
}

}  // namespace
}  // namespace tessarine::ml
