// Loading ML-program directories: the weight file's layout and its checks, the
// directory's files, the model description, and predictions through Model.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "runtime/Model.h"
#include "runtime/ModelError.h"
#include "runtime/mil/MlProgram.h"
#include "testing/MilProgramFiles.h"

namespace tessarine::ml {
namespace {

namespace fs = std::filesystem;
using mil::DType;
using testing::BlobFileBuilder;
using testing::blobFile;
using testing::writeMlProgram;

std::string program(const std::string& params, const std::string& body, const std::string& outputs,
                    const std::string& opset = "ios17") {
    return "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremlc-version\", \"test\"}})]\n{\n"
           "    func main<" + opset + ">(" + params + ") {\n" + body + "\n    } -> (" + outputs + ");\n}\n";
}

// Gives each test a scratch folder of its own and the path of a model inside it. The model does
// not exist until the test calls writeMlProgram, which must come before loadError or Model::load.
class MlProgramLoading : public ::testing::Test {
protected:
    void SetUp() override {
        // A parameterised test's name ends in "/N": kept, it would make the folder
        // a subfolder, and removing that would leave its parent behind.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = fs::temp_directory_path() / ("tessarine-mlprogram-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(dir_);
        model_ = dir_ / "Model.mlmodelc";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Loads the model expecting a failure and returns the error's text for the caller to search.
    // If loading succeeds, the test is marked failed and the text is empty, so the caller's search
    // fails as well. ADD_FAILURE is used because gtest's FAIL returns without a value and cannot
    // stand in a function that returns a string.
    std::string loadError() {
        try {
            Model::load(model_);
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ModelError::Kind::loadFailed);
            return e.description();
        }
        ADD_FAILURE() << "loaded";
        return {};
    }

    // model_ lies inside dir_, so removing dir_ clears the model with it.
    fs::path dir_, model_;
};

// The loop runs over the values and not the shape, so the shape must have room for at least that
// many elements.
MultiArrayPtr floats(std::vector<std::int64_t> shape, std::vector<float> values) {
    auto a = MultiArray::make(std::move(shape), DataType::float32);
    for (std::size_t i = 0; i < values.size(); ++i) a->data<float>()[i] = values[i];
    return a;
}

// Widens each element to double. The values of the small types used here convert exactly, so the
// tests can compare with == and need no tolerance.
std::vector<double> valuesOf(const MultiArray& a) {
    std::vector<double> v;
    for (std::int64_t i = 0; i < a.count(); ++i) v.push_back(a.value(i));
    return v;
}

TEST_F(MlProgramLoading, ReadsEveryStoredElementType) {
    BlobFileBuilder weights;
    const auto f32 = weights.addFloats({1.5f, -2.0f, 3.25f});
    // 65504 is the largest finite half-precision number, so a wrong exponent range would show at
    // once.
    const auto f16 = weights.addHalfs({0.5f, -1.0f, 65504.0f});
    const auto i8 = weights.addInt8({-128, 0, 127});
    // The packed counts leave the last byte partly filled: five 4-bit values take 20 bits, three
    // take 12, five 3-bit values 15 and nine 1-bit values 9. The reader therefore has to stop by
    // element count and not by byte count.
    const auto u4 = weights.addPacked(DType::uint4, {15, 0, 7, 8, 1});
    const auto i4 = weights.addPacked(DType::int4, {-8, 7, -1});
    const auto u3 = weights.addPacked(DType::uint3, {7, 1, 2, 5, 6});
    const auto u1 = weights.addPacked(DType::uint1, {1, 0, 1, 1, 0, 0, 0, 0, 1});
    // Writes one const statement whose value is the blob at the given offset. The type appears
    // twice, in the declaration and in the literal, and the name serves as both variable and name
    // attribute.
    auto konst = [](const char* name, const char* type, std::uint64_t offset) {
        return std::string("        ") + type + " " + name + " = const()[name = tensor<string, []>(\"" + name + "\"), val = " + type + "(" + blobFile(offset) + ")];\n";
    };
    writeMlProgram(model_,
                   program("tensor<fp32, [1]> x",
                           konst("a", "tensor<fp32, [3]>", f32) + konst("b", "tensor<fp16, [3]>", f16) +
                               konst("c", "tensor<int8, [3]>", i8) + konst("d", "tensor<uint4, [5]>", u4) +
                               konst("e", "tensor<int4, [3]>", i4) + konst("f", "tensor<uint3, [5]>", u3) +
                               konst("g", "tensor<uint1, [9]>", u1),
                           "a, b, c, d, e, f, g"),
                   {}, &weights);
    const ModelPtr model = Model::load(model_);
    // The consts are returned directly as outputs. x takes no part in them but is a declared
    // input, so a value is supplied.
    const auto out = model->prediction(DictionaryFeatureProvider({{"x", floats({1}, {0.0f})}}));
    EXPECT_EQ(valuesOf(*out->multiArray("a")), (std::vector<double>{1.5, -2.0, 3.25}));
    // A half-precision output keeps its type instead of being widened to float32.
    EXPECT_EQ(out->multiArray("b")->dataType(), DataType::float16);
    EXPECT_EQ(valuesOf(*out->multiArray("b")), (std::vector<double>{0.5, -1.0, 65504.0}));
    EXPECT_EQ(valuesOf(*out->multiArray("c")), (std::vector<double>{-128, 0, 127}));
    EXPECT_EQ(valuesOf(*out->multiArray("d")), (std::vector<double>{15, 0, 7, 8, 1}));
    EXPECT_EQ(valuesOf(*out->multiArray("e")), (std::vector<double>{-8, 7, -1}));
    EXPECT_EQ(valuesOf(*out->multiArray("f")), (std::vector<double>{7, 1, 2, 5, 6}));
    EXPECT_EQ(valuesOf(*out->multiArray("g")), (std::vector<double>{1, 0, 1, 1, 0, 0, 0, 0, 1}));
}

// One way to spoil a valid weight file, with a part of the message it must cause. damage gets the
// builder and the offset of the blob's metadata, and runs before the file is written.
struct BrokenWeights {
    const char* name;
    std::function<void(BlobFileBuilder&, std::uint64_t blob)> damage;
    std::string declared;  // the const's declared type
    const char* problem;
};

// The base is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class BrokenWeightFile : public MlProgramLoading, public ::testing::WithParamInterface<BrokenWeights> {};

TEST_P(BrokenWeightFile, IsALoadErrorNamingTheFileAndOffset) {
    BlobFileBuilder weights;
    // Four floats, 16 bytes. The cases' declared types and expected sizes are worked out from
    // this, so changing the count here breaks them.
    const std::uint64_t blob = weights.addFloats({1, 2, 3, 4});
    GetParam().damage(weights, blob);
    const std::string type = GetParam().declared;
    writeMlProgram(model_,
                   program("tensor<fp32, [1]> x",
                           "        " + type + " w = const()[name = tensor<string, []>(\"w\"), val = " + type + "(" +
                               blobFile(blob) + ")];",
                           "w"),
                   {}, &weights);
    const std::string error = loadError();
    EXPECT_NE(error.find("weight.bin"), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().problem), std::string::npos) << error;
}

// Splits a number into bytes, lowest first, as the patched fields are stored: 0xCAFEBABE becomes
// BE BA FE CA.
std::vector<std::uint8_t> le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

// Offsets 0 and 4 lie in the header of the file, those built on b in the blob's metadata. The two
// mismatch cases leave the file whole and change the declaration. Eight fp16 elements take the
// same 16 bytes as four fp32, so nothing but the type check can catch that one; five fp32 need 20
// bytes, so there the size check must.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenWeightFile,
    ::testing::Values(
        BrokenWeights{"sentinel", [](BlobFileBuilder& w, std::uint64_t b) { w.patch(b, le32(0xCAFEBABE)); }, "tensor<fp32, [4]>", "has sentinel 0xcafebabe"},
        BrokenWeights{"version", [](BlobFileBuilder& w, std::uint64_t) { w.patch(4, le32(1)); }, "tensor<fp32, [4]>", "storage version 1"},
        BrokenWeights{"count", [](BlobFileBuilder& w, std::uint64_t) { w.patch(0, le32(1000)); }, "tensor<fp32, [4]>", "announces 1000 blobs"},
        BrokenWeights{"unknownType", [](BlobFileBuilder& w, std::uint64_t b) { w.patch(b + 4, le32(99)); }, "tensor<fp32, [4]>", "unknown data type 99"},
        BrokenWeights{"typeMismatch", [](BlobFileBuilder&, std::uint64_t) {}, "tensor<fp16, [8]>", "holds fp32, the program declares fp16"},
        BrokenWeights{"sizeMismatch", [](BlobFileBuilder&, std::uint64_t) {}, "tensor<fp32, [5]>", "has 16 bytes, the program's 5 fp32 elements need 20"},
        BrokenWeights{"dataPastEnd", [](BlobFileBuilder& w, std::uint64_t b) { w.patch(b + 16, le32(4096)); }, "tensor<fp32, [4]>", "the file has 192"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(MlProgramLoading, RefusesATruncatedWeightFile) {
    BlobFileBuilder weights;
    const auto blob = weights.addFloats({1, 2, 3, 4});
    writeMlProgram(model_,
                   program("tensor<fp32, [1]> x",
                           "        tensor<fp32, [4]> w = const()[name = tensor<string, []>(\"w\"), val = tensor<fp32, [4]>(" + blobFile(blob) + ")];",
                           "w"),
                   {}, &weights);
    // The data runs from byte 128 to 144. Cutting at 140 keeps the metadata readable and takes
    // away just the last float, so the check has to look at the end of the data and not only its
    // start.
    fs::resize_file(model_ / "weights" / "weight.bin", 140);
    EXPECT_NE(loadError().find("weight.bin: blob at offset 64 needs bytes 128...144 but the file has 140"), std::string::npos);
}

TEST_F(MlProgramLoading, RefusesBlobOffsetsAndPathsOutsideTheWeightFile) {
    BlobFileBuilder weights;
    weights.addFloats({1});
    const auto konst = [](const std::string& literal) {
        return program("tensor<fp32, [1]> x", "        tensor<fp32, [1]> w = const()[name = tensor<string, []>(\"w\"), val = tensor<fp32, [1]>(" + literal + ")];", "w");
    };
    // 1 << 20 is 1048576, far beyond the 192 bytes of the file, so even the metadata cannot be
    // read.
    writeMlProgram(model_, konst(blobFile(1 << 20)), {}, &weights);
    const std::string pastEnd = loadError();
    EXPECT_NE(pastEnd.find("weight.bin: blob metadata at offset 1048576 lies past the end of the file (192 bytes)"), std::string::npos) << pastEnd;
    // This path has the required prefix but climbs out of the model directory with "..", while the
    // absolute path below lacks the prefix. They meet different checks and give different
    // messages.
    writeMlProgram(model_, konst("BLOBFILE(path = string(\"@model_path/../secret.bin\"), offset = uint64(64))"), {}, &weights);
    EXPECT_NE(loadError().find("leads outside the model directory"), std::string::npos);
    writeMlProgram(model_, konst("BLOBFILE(path = string(\"/etc/passwd\"), offset = uint64(64))"), {}, &weights);
    EXPECT_NE(loadError().find("does not start with @model_path/"), std::string::npos);
    // The file written by the calls above is removed before the model is written again without
    // weights, so none is left to be found.
    fs::remove(model_ / "weights" / "weight.bin");
    writeMlProgram(model_, konst(blobFile(64)));
    EXPECT_NE(loadError().find("weight.bin: file is missing"), std::string::npos);
}

TEST_F(MlProgramLoading, NeedsCoremldataBinLikeEveryCompiledModel) {
    // An empty body that returns its input is a complete program, which leaves the absent file as
    // the thing to report.
    writeMlProgram(model_, program("tensor<fp32, [1]> x", "", "x"));
    fs::remove(model_ / "coremldata.bin");
    EXPECT_NE(loadError().find("coremldata.bin: file is missing"), std::string::npos);
}

TEST_F(MlProgramLoading, ReportsAMalformedProgramWithLineColumnAndToken) {
    writeMlProgram(model_, program("tensor<fp32, [1]> x", "        tensor<fp32, [1]> y = relu(x = x)[name = string(\"y\")]\n", "y"));
    const std::string error = loadError();
    EXPECT_NE(error.find("model.mil: line 7, column 5: expected ';' after the operation at '}'"), std::string::npos) << error;
}

TEST_F(MlProgramLoading, DescribesFeaturesFromTheFunctionAndMetadata) {
    const std::string metadata = R"([{"inputSchema": [{"name": "audio", "dataType": "Float32", "shape": "[1, 160]", "hasShapeFlexibility": "1",
        "shapeRange": "[[1, 1], [160, 480]]", "isOptional": "0"}],
      "outputSchema": [{"name": "level", "dataType": "Float16", "shape": "[1]"}],
      "userDefinedMetadata": {"com.example.author": "tests"}, "version": "2"}])";
    writeMlProgram(model_,
                   program("tensor<fp32, [1, ?]> audio",
                           "        tensor<fp32, [1]> m = reduce_max(axes = tensor<int32, [1]>([1]), keep_dims = tensor<bool, []>(false), x = audio)[name = tensor<string, []>(\"m\")];\n"
                           "        tensor<fp16, [1]> level = cast(dtype = tensor<string, []>(\"fp16\"), x = m)[name = tensor<string, []>(\"level\")];",
                           "level"),
                   metadata);
    const ModelPtr model = Model::load(model_);
    const ModelDescription& d = model->modelDescription();
    EXPECT_EQ(d.kind, "mlprogram");
    ASSERT_NE(d.input("audio"), nullptr);
    // The open dimension is described as -1, as the function declares it, although the metadata
    // gives 160 as its shape.
    EXPECT_EQ(d.input("audio")->shape, (std::vector<std::int64_t>{1, -1}));
    EXPECT_EQ(d.input("audio")->dataType, DataType::float32);
    ASSERT_NE(d.output("level"), nullptr);
    EXPECT_EQ(d.output("level")->dataType, DataType::float16);
    // Entries defined by the user and the version end up in the same metadata map.
    EXPECT_EQ(d.metadata.at("com.example.author"), "tests");
    EXPECT_EQ(d.metadata.at("version"), "2");

    // Two lengths inside the range run (a plan each); one outside is refused.
    for (int length : {160, 480}) {
        std::vector<float> samples(static_cast<std::size_t>(length), 0.25f);
        // One raised sample makes the maximum 0.75, which half precision holds exactly, so the
        // cast to fp16 loses nothing and the comparison can be exact.
        samples[7] = 0.75f;
        const auto out = model->prediction(DictionaryFeatureProvider({{"audio", floats({1, length}, samples)}}));
        EXPECT_EQ(out->multiArray("level")->value(0), 0.75);
    }
    try {
        // 481 is one past the upper end of the range. The function says only "?", so the limits
        // 160...480 in the message come from the metadata's shapeRange.
        model->prediction(DictionaryFeatureProvider({{"audio", floats({1, 481}, std::vector<float>(481, 0.0f))}}));
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_NE(e.description().find("input 'audio' has 481 in dimension 1, expected 160...480"), std::string::npos) << e.description();
    }
}

TEST_F(MlProgramLoading, RefusesMetadataThatNamesOtherFeatures) {
    // x matches the function in both schemas, so z is the one name that can cause the refusal.
    writeMlProgram(model_, program("tensor<fp32, [1]> x", "", "x"),
                   R"([{"inputSchema": [{"name": "x"}, {"name": "z"}], "outputSchema": [{"name": "x"}]}])");
    EXPECT_NE(loadError().find("metadata.json: input feature 'z' is not an input of the program's function"), std::string::npos);
}

TEST_F(MlProgramLoading, PicksTheDefaultFunction) {
    // The two functions differ in the shape of x, which shows which one was picked. main comes
    // second, so being first in the text must not decide it.
    const std::string two = "program(1.0)\n{\n  func side<ios17>(tensor<fp32, [1]> x) {\n  } -> (x);\n"
                            "  func main<ios17>(tensor<fp32, [2]> x) {\n  } -> (x);\n}\n";
    writeMlProgram(model_, two);
    EXPECT_EQ(Model::load(model_)->modelDescription().input("x")->shape, (std::vector<std::int64_t>{2}));
    // A defaultFunctionName in the metadata wins over the function called main.
    writeMlProgram(model_, two, R"([{"defaultFunctionName": "side"}])");
    EXPECT_EQ(Model::load(model_)->modelDescription().input("x")->shape, (std::vector<std::int64_t>{1}));
    // Metadata that still named side would get in the way of the last case, where two functions
    // exist and neither is main nor chosen by name.
    fs::remove(model_ / "metadata.json");
    writeMlProgram(model_, "program(1.0)\n{\n  func a<ios17>(tensor<fp32, [1]> x) {\n  } -> (x);\n  func b<ios17>(tensor<fp32, [1]> x) {\n  } -> (x);\n}\n");
    EXPECT_NE(loadError().find("several functions (a, b) and none is called main"), std::string::npos);
}

TEST_F(MlProgramLoading, ChecksInputsBeforeRunning) {
    writeMlProgram(model_, program("tensor<fp32, [1, 3]> x", "        tensor<fp32, [1, 3]> y = relu(x = x)[name = tensor<string, []>(\"y\")];", "y"));
    const ModelPtr model = Model::load(model_);
    try {
        model->prediction(DictionaryFeatureProvider({{"x", floats({1, 4}, {1, 2, 3, 4})}}));
        FAIL();
    } catch (const ModelError& e) {
        // The model itself loaded, so the error must count as a failed prediction and not as a
        // failed load.
        EXPECT_EQ(e.kind(), ModelError::Kind::predictionFailed);
        EXPECT_NE(e.description().find("input 'x' has shape [1, 4], expected [1, 3]"), std::string::npos);
    }
    try {
        // The shape is right this time, so the type alone has to cause the refusal.
        model->prediction(DictionaryFeatureProvider({{"x", MultiArray::make({1, 3}, DataType::int32)}}));
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_NE(e.description().find("input 'x' has type int32, expected float32"), std::string::npos);
    }
}

// The index is an input of the model, so its value is unknown at load time and can be judged only
// while the operation runs. The error must still lead back to the statement in the program.
TEST_F(MlProgramLoading, ReportsARunTimeIndexOutsideItsAxisAsAPredictionError) {
    writeMlProgram(model_, program("tensor<int32, [1]> i",
                                   "        tensor<fp32, [1, 2]> r = gather(axis = tensor<int32, []>(0), indices = i, x = tensor<fp32, [3, 2]>([1, 2, 3, 4, 5, 6]))[name = tensor<string, []>(\"r\")];",
                                   "r"));
    const ModelPtr model = Model::load(model_);
    auto index = MultiArray::make({1}, DataType::int32);
    // x has three rows along axis 0, so 0 to 2 are valid and 3 is the first index outside.
    index->data<std::int32_t>()[0] = 3;
    try {
        model->prediction(DictionaryFeatureProvider({{"i", index}}));
        FAIL();
    } catch (const ModelError& e) {
        EXPECT_NE(e.description().find("line 5, column 34: operation 'gather' (\"r\"): index 3 is outside 0...2"), std::string::npos) << e.description();
    }
}

// Four threads share one model, each with its own input, and repeat their prediction 50 times.
// Buffers shared between running predictions would mix the threads' values and change a result.
TEST_F(MlProgramLoading, RunsConcurrentPredictionsOnOneModel) {
    writeMlProgram(model_, program("tensor<fp32, [1, 64]> x",
                                   "        tensor<fp32, [1, 64]> y = softmax(axis = tensor<int32, []>(-1), x = x)[name = tensor<string, []>(\"y\")];\n"
                                   "        tensor<fp32, [1, 64]> z = mul(x = y, y = x)[name = tensor<string, []>(\"z\")];",
                                   "z"));
    const ModelPtr model = Model::load(model_);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it. The model and the counter
        // are captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            std::vector<float> v(64);
            for (int i = 0; i < 64; ++i) v[static_cast<std::size_t>(i)] = 0.1f * static_cast<float>((i * (t + 1)) % 17);
            // The factor t + 1 sets the inputs apart: at i = 20 the first thread has 20 % 17 = 3,
            // so 0.3, and the second 40 % 17 = 6, so 0.6. The expected result is itself computed
            // while the other threads may be running.
            const auto expected = model->prediction(DictionaryFeatureProvider({{"x", floats({1, 64}, v)}}));
            for (int r = 0; r < 50; ++r) {
                const auto got = model->prediction(DictionaryFeatureProvider({{"x", floats({1, 64}, v)}}));
                // Compared without a tolerance: the same input on the same model has to give
                // identical values each time. The counter is atomic because several threads may
                // raise it.
                if (valuesOf(*got->multiArray("z")) != valuesOf(*expected->multiArray("z"))) ++wrong;
            }
        });
    }
    // Joining comes before the counter is read, so the last increments are included, and a thread
    // still joinable when destroyed would end the process.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The program refers to a blob at offset 64, but no weights are written. Inspection has to succeed
// from the program's text alone.
TEST_F(MlProgramLoading, InspectsWithoutLoadingWeights) {
    writeMlProgram(model_, program("tensor<fp32, [1, 3]> x",
                                   "        tensor<fp32, [3, 3]> w = const()[name = tensor<string, []>(\"w\"), val = tensor<fp32, [3, 3]>(" + blobFile(64) + ")];\n"
                                   "        tensor<fp32, [1, 3]> y = linear(weight = w, x = x)[name = tensor<string, []>(\"y\")];\n"
                                   "        tensor<fp32, [1, 3]> z = relu(x = y)[name = tensor<string, []>(\"z\")];\n"
                                   "        tensor<fp32, [1, 3]> q = relu(x = z)[name = tensor<string, []>(\"q\")];",
                                   "q", "ios16"));
    const mil::MlProgramSummary s = mil::inspectMlProgram(model_);
    EXPECT_EQ(s.version, "1.0");
    EXPECT_EQ(s.function, "main");
    EXPECT_EQ(s.opset, "ios16");
    // Counts statements by operation type, with const counted like the rest: one weight, one
    // linear and the two relu steps behind z and q.
    EXPECT_EQ(s.operations, (std::map<std::string, int>{{"const", 1}, {"linear", 1}, {"relu", 2}}));
    EXPECT_EQ(s.description.outputs.at(0).name, "q");
}

}  // namespace
}  // namespace tessarine::ml
