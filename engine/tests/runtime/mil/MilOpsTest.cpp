// Every operation family against values computed independently with numpy and
// torch: op_cases.json is written by make_op_cases.py (run it with Debian's
// /usr/bin/python3 after changing a case). Each case is a small program that is
// loaded and run like any model.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "runtime/Model.h"
#include "runtime/ModelError.h"
#include "testing/MilProgramFiles.h"

namespace tessarine::ml {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One entry of the case file. The name is copied out because it becomes both the suffix of the
// gtest name and part of the scratch folder's path; spec keeps the whole entry, from which the
// program, the inputs, the tolerances and the expected values are read later.
struct OpCase {
    std::string name;
    json spec;
};

// Runs while gtest registers the parameterised tests, before a test body starts, so a missing or
// malformed op_cases.json shows up as a JSON parse exception there and not as a failed case.
std::vector<OpCase> loadCases() {
    std::ifstream in(fs::path(PROJECT_SOURCE_DIR) / "engine/tests/runtime/mil/op_cases.json");
    const json all = json::parse(in);
    std::vector<OpCase> cases;
    for (const json& c : all) cases.push_back({c["name"].get<std::string>(), c});
    return cases;
}

std::string shapeText(const json& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) s += (i > 0 ? ", " : "") + std::to_string(shape[i].get<std::int64_t>());
    return s + "]";
}

// Wraps the case's body in a complete program with one function, main. Inputs with dtype fp32 and
// shape [2, 3] named x become "tensor<fp32, [2, 3]> x"; an empty shape gives "[]", the spelling of
// a scalar.
std::string programFor(const json& c) {
    std::string params, outputs;
    for (const json& in : c["inputs"]) {
        if (!params.empty()) params += ", ";
        params += "tensor<" + in["dtype"].get<std::string>() + ", " + shapeText(in["shape"]) + "> " + in["name"].get<std::string>();
    }
    for (const json& out : c["outputs"]) outputs += (outputs.empty() ? "" : ", ") + out["name"].get<std::string>();
    // A case that lists no outputs still needs a return value, so its body has to call its result
    // r.
    if (outputs.empty()) outputs = "r";
    return "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremlc-version\", \"test\"}})]\n{\n"
           "    func main<" + c["opset"].get<std::string>() + ">(" + params + ") {\n" + c["body"].get<std::string>() +
           "\n    } -> (" + outputs + ");\n}\n";
}

class MilOps : public ::testing::TestWithParam<OpCase> {
protected:
    // The process id and case name keep test processes running side by side out of each other's
    // folders. Removing the folder first clears what an aborted run with the same id may have
    // left.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tessarine-milops-" + std::to_string(::getpid()) + "-" + GetParam().name);
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_P(MilOps, MatchesTheReference) {
    const json& c = GetParam().spec;
    testing::writeMlProgram(dir_ / "Op.mlmodelc", programFor(c));
    ModelConfiguration config;
    config.threadCount = 2;
    // The entry is const, and a const json does not create missing keys on lookup, so a case that
    // should run must carry "error" as null. Otherwise loading has to fail with the given text and
    // a place in model.mil, and no prediction is made.
    if (!c["error"].is_null()) {
        try {
            Model::load(dir_ / "Op.mlmodelc", config);
            FAIL() << "loaded";
        } catch (const ModelError& e) {
            EXPECT_NE(e.description().find(c["error"].get<std::string>()), std::string::npos) << e.description();
            EXPECT_NE(e.description().find("model.mil: line "), std::string::npos) << e.description();
        }
        return;
    }
    ModelPtr model;
    try {
        model = Model::load(dir_ / "Op.mlmodelc", config);
    } catch (const ModelError& e) {
        FAIL() << e.description() << "\n" << programFor(c);
    }
    DictionaryFeatureProvider inputs;
    for (const json& in : c["inputs"]) {
        const auto shape = in["shape"].get<std::vector<std::int64_t>>();
        // Only int32 gets an integer array; an input of another dtype is fed as float32.
        const bool isInt = in["dtype"] == "int32";
        auto array = MultiArray::make(shape, isInt ? DataType::int32 : DataType::float32);
        const auto data = in["data"].get<std::vector<double>>();
        for (std::size_t i = 0; i < data.size(); ++i) array->setValue(static_cast<std::int64_t>(i), data[i]);
        inputs.set(in["name"].get<std::string>(), array);
    }
    const auto outputs = model->prediction(inputs);
    const double atol = c["atol"].get<double>(), rtol = c["rtol"].get<double>();
    for (const json& expected : c["outputs"]) {
        const std::string name = expected["name"].get<std::string>();
        const MultiArrayPtr got = outputs->multiArray(name);
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(got->shape(), expected["shape"].get<std::vector<std::int64_t>>()) << name;
        const auto data = expected["data"].get<std::vector<double>>();
        // Fatal, unlike the shape check above, because the loop below indexes the result by the
        // reference's length.
        ASSERT_EQ(static_cast<std::size_t>(got->count()), data.size()) << name;
        int reported = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            const double g = got->value(static_cast<std::int64_t>(i)), e = data[i];
            // NaN is unequal to itself, so it needs its own clause. For finite values the two
            // tolerances add up: with atol 0.001 and rtol 0.01, an expected 100 accepts a
            // difference of up to 1.001.
            const bool ok = (std::isnan(e) && std::isnan(g)) || (std::isinf(e) && g == e) || std::fabs(g - e) <= atol + rtol * std::fabs(e);
            // The counter moves only on a mismatch and restarts for each output, so a wholly wrong
            // tensor prints five lines instead of thousands.
            if (!ok && reported++ < 5) ADD_FAILURE() << name << "[" << i << "] = " << g << ", expected " << e;
        }
    }
}

// The case name is used as the test's suffix, so gtest requires it to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MilOps, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<OpCase>& testInfo) { return testInfo.param.name; });

}  // namespace
}  // namespace tessarine::ml
