// `tessarine models run` and `inspect` on real model directories: an ML program
// written with its weight file, and one of Tessarine's own format.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ToolProcess.h"
#include "testing/MilProgramFiles.h"
#include "testing/RandomModels.h"

namespace tessarine::cli {
namespace {

namespace fs = std::filesystem;

// Runs the command-line tool as a separate process on model directories written to a temporary
// folder, then checks its exit status, its messages and the files it leaves. The fixture prepares
// a small ML program with a weight file and two .npy inputs, and tool() starts the program on them
// and hands back status, stdout and stderr. The .npy helpers spell the format out byte by byte, so
// the tool's reading and writing are checked against separate code. The damage test calls SetUp()
// again for each row, so SetUp() has to rebuild everything from nothing.
const char* const kTool = TESSARINE_TOOL_PATH;

/// A little-endian C-order .npy file, written byte by byte.
void writeNpyBytes(const fs::path& file, const std::string& descr, const std::string& shape, const void* data,
                   std::size_t bytes) {
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // Spaces pad the header so that the 10 bytes before it, its text and the newline add up to a
    // multiple of 64. For x.npy the text has 59 characters: 10 + 59 + 1 = 70, so 58 spaces follow
    // and the data starts at byte 128. The truncation rows of the damage test depend on that
    // offset.
    header.append(64 - (10 + header.size() + 1) % 64, ' ');
    header += '\n';
    std::ofstream out(file, std::ios::binary);
    // The length is passed because the last of these bytes is NUL, which would end a C string one
    // byte early.
    out.write("\x93NUMPY\x01\x00", 8);
    // Format version 1.0 stores the header length in two bytes, low byte first: 118 for x.npy
    // gives 118 and 0.
    const char len[2] = {static_cast<char>(header.size() & 0xff), static_cast<char>(header.size() >> 8)};
    out.write(len, 2);
    out << header;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
}

/// The float32 values of a .npy file the tool wrote (checking its header).
std::vector<float> readFloatNpy(const fs::path& file, const std::string& expectedShape) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // The casts keep a length byte of 128 or more from being sign-extended where char is signed.
    const std::size_t headerLength = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    const std::string header = bytes.substr(10, headerLength);
    EXPECT_NE(header.find("'descr': '<f4'"), std::string::npos) << header;
    EXPECT_NE(header.find("'shape': " + expectedShape), std::string::npos) << header;
    // Whatever follows the header counts as data, four bytes a value: 24 bytes give the six floats
    // of a [2, 3] output.
    std::vector<float> values((bytes.size() - 10 - headerLength) / 4);
    // Copied rather than cast, since the offset inside the string need not be aligned for float.
    std::memcpy(values.data(), bytes.data() + 10 + headerLength, values.size() * 4);
    return values;
}

class ModelFileCommands : public ::testing::Test {
protected:
    // The folder name holds the process id and the test name, so tests running in parallel
    // processes stay apart, while a repeated call within one test gets the same paths and wipes
    // what the last call left.
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("tessarine-modelfiles-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_);
        model_ = base_ / "Scale.mlmodelc";
        ml::testing::BlobFileBuilder weights;
        // Row by row these are the 3 × 2 matrix W that the program's constant w declares. As
        // halves they take 12 bytes, and the returned handle lets blobFile() refer to them in the
        // program text.
        const auto w = weights.addHalfs({1, 0, 0, 2, 0.5f, -1});
        ml::testing::writeMlProgram(
            model_,
            "program(1.0)\n"
            "[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremlc-version\", \"test\"}})]\n"
            "{\n"
            "    func main<ios17>(tensor<fp32, [2, 2]> x, tensor<int32, [1]> k) {\n"
            "            tensor<fp16, [3, 2]> w = const()[name = tensor<string, []>(\"w\"), val = tensor<fp16, [3, 2]>(" + ml::testing::blobFile(w) + ")];\n"
            "            tensor<fp32, [2, 3]> y = linear(weight = w, x = x)[name = tensor<string, []>(\"y\")];\n"
            "            tensor<fp32, [1]> kf = cast(dtype = tensor<string, []>(\"fp32\"), x = k)[name = tensor<string, []>(\"kf\")];\n"
            "            tensor<fp32, [2, 3]> z = mul(x = y, y = kf)[name = tensor<string, []>(\"z\")];\n"
            "        } -> (z);\n"
            "}\n",
            R"([{"inputSchema": [{"name": "x", "dataType": "Float32", "shape": "[2, 2]"}, {"name": "k", "dataType": "Int32", "shape": "[1]"}],
                "outputSchema": [{"name": "z", "dataType": "Float32", "shape": "[2, 3]"}]}])",
            &weights);
        const double x[] = {1, 2, 3, 4};  // float64 data for a float32 input
        writeNpyBytes(base_ / "x.npy", "<f8", "(2, 2)", x, sizeof x);
        const std::int64_t k[] = {3};  // int64 data for an int32 input
        writeNpyBytes(base_ / "k.npy", "<i8", "(1,)", k, sizeof k);
    }
    void TearDown() override { fs::remove_all(base_); }

    // The child gets just these two variables, so the settings of whoever runs the tests do not
    // reach it, and its HOME is removed with the fixture.
    testing::Outcome tool(const std::vector<std::string>& arguments) const {
        return testing::runProgram(kTool, arguments, {"HOME=" + base_.string(), "PATH=/usr/bin:/bin"});
    }

    // The lambdas of the damage test read these by reference when they run, after SetUp() has
    // assigned them again.
    fs::path base_, model_;
};

// Covers the whole path: both inputs are converted to the declared types, k is cast to float, and
// the product is written out. First row: [1, 2] Wᵀ = [1, 4, -1.5], times 3 gives 3, 12, -4.5.
TEST_F(ModelFileCommands, RunWritesEveryOutputAsNpy) {
    const auto r = tool({"models", "run", model_.string(), "--input", "x=" + (base_ / "x.npy").string(), "--input",
                         "k=" + (base_ / "k.npy").string(), "--output-dir", (base_ / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("z.npy"), std::string::npos);
    // z = 3 · x Wᵀ with W = [[1, 0], [0, 2], [0.5, -1]].
    EXPECT_EQ(readFloatNpy(base_ / "out" / "z.npy", "(2, 3)"), (std::vector<float>{3, 12, -4.5f, 9, 24, -7.5f}));
}

TEST_F(ModelFileCommands, RunsModelsOfTheNativeFormatToo) {
    ml::testing::writeRandomJoint(base_ / "Joint.mlmodelc", {8, 6, 5, 4, 4, 2, ml::TensorType::float32});
    // The lengths match the 8 and 6 in the sizes above and the middle dimension of the two shapes
    // below.
    std::vector<float> enc(8, 0.5f), dec(6, -0.25f);
    writeNpyBytes(base_ / "e.npy", "<f4", "(1, 8, 1)", enc.data(), enc.size() * 4);
    writeNpyBytes(base_ / "d.npy", "<f4", "(1, 6, 1)", dec.data(), dec.size() * 4);
    const auto r = tool({"models", "run", (base_ / "Joint.mlmodelc").string(), "--input", "encoder_step=" + (base_ / "e.npy").string(),
                         "--input", "decoder_step=" + (base_ / "d.npy").string(), "--output-dir", (base_ / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Just the presence of the five outputs is checked, not their values.
    for (const char* name : {"token_id", "token_prob", "duration", "top_k_ids", "top_k_logits"}) {
        EXPECT_TRUE(fs::exists(base_ / "out" / (std::string(name) + ".npy"))) << name;
    }
}

TEST_F(ModelFileCommands, InspectShowsFeaturesOpsetAndOperations) {
    const auto r = tool({"models", "inspect", model_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The spaces in the expected lines are part of the check, so a change of column widths in the
    // listing fails here. The count of 4 includes the const statement beside linear, cast and mul.
    EXPECT_NE(r.out.find("ML program 1.0, function main<ios17>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  x                    float32  [2, 2]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  k                    int32    [1]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Operations (4):"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  linear"), std::string::npos) << r.out;
}

TEST_F(ModelFileCommands, BadInputsExitWithAMessageNamingTheFileAndPlace) {
    const std::string x = "x=" + (base_ / "x.npy").string(), k = "k=" + (base_ / "k.npy").string();
    const std::string out = (base_ / "out").string();
    // One way to break a fresh set of files, the --input values to pass, and a part of the message
    // that must appear on stderr.
    struct Row {
        std::function<void()> damage;
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Row> rows = {
        {[&] { std::ofstream(model_ / "model.mil", std::ios::app) << "garbage"; }, {x, k},
         "model.mil: line 11, column 1: expected the end of the program at 'garbage'"},
        {[&] { fs::remove(model_ / "weights" / "weight.bin"); }, {x, k}, "weight.bin: file is missing"},
        {[&] { fs::resize_file(model_ / "weights" / "weight.bin", 136); }, {x, k}, "weight.bin: blob at offset 64 needs bytes 128...140 but the file has 136"},
        {[&] { fs::resize_file(model_ / "weights" / "weight.bin", 100); }, {x, k}, "weight.bin: announces 1 blobs, more than its 100 bytes can hold"},
        {[&] { const float v[] = {1, 2, 3}; writeNpyBytes(base_ / "x.npy", "<f4", "(3,)", v, sizeof v); }, {x, k},
         "input 'x' has shape [3], expected [2, 2]"},
        {[&] { const float v[] = {1.5f}; writeNpyBytes(base_ / "k.npy", "<f4", "(1,)", v, sizeof v); }, {x, k},
         "k.npy: holds floating-point values, the input takes int32"},
        {[&] { std::ofstream(base_ / "x.npy") << "not numpy"; }, {x, k}, "x.npy: is not a NumPy .npy file (bad magic)"},
        {[&] { fs::resize_file(base_ / "x.npy", 134); }, {x, k}, "x.npy: is truncated: its header announces 32 bytes of data, the file has 6"},
        {[&] { fs::resize_file(base_ / "x.npy", 70); }, {x, k}, "x.npy: has a truncated header"},
        {[] {}, {x}, "input 'k' needs --input k=FILE.npy"},
        {[] {}, {x, k, "q=" + (base_ / "x.npy").string()}, "the model has no input 'q' (its inputs: x, k)"},
    };
    for (const Row& row : rows) {
        // Undoes the damage of the previous row. The paths come out the same, so x, k and out stay
        // valid.
        SetUp();
        row.damage();
        std::vector<std::string> arguments = {"models", "run", model_.string()};
        for (const auto& a : row.arguments) {
            arguments.push_back("--input");
            arguments.push_back(a);
        }
        arguments.push_back("--output-dir");
        arguments.push_back(out);
        const auto r = tool(arguments);
        // Status 1 means the command was understood but failed; the malformed command lines below
        // give 2.
        EXPECT_EQ(r.status, 1) << row.message << "\n" << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        // A sanitizer report on stderr fails the row even when the expected message is there too.
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }
    for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
             {"models", "run", model_.string()}, {"models", "run", "--input", "x"}, {"models", "inspect"}}) {
        EXPECT_EQ(tool(usage).status, 2);
    }
}

}  // namespace
}  // namespace tessarine::cli
