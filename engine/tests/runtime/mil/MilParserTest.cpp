/*
 * Gives program text to parseProgram and checks the tree that comes back, or the MilSyntaxError
 * for text that must be refused. Two sample programs, in the iOS 16 layout and the iOS 18 style,
 * serve the first tests; the later ones carry their own text for literals, nested blocks and
 * damaged input. The checks walk from a Program through its functions and operations down to
 * literals, whose values sit behind typed accessors or, for composite values, in items. Blob
 * references are checked as path and offset alone, so no weight file is needed here.
 */
#include "runtime/mil/MilParser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessarine::ml::mil {
namespace {

// The layout the compiler writes for an iOS 16 program: program version, build
// information, one function whose statements carry their names.
constexpr const char* kIos16Program = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"coremlc-component-MIL", "3402.3.2"}, {"coremlc-version", "3402.4.1"}})]
{
    func main<ios16>(tensor<fp16, [1, 10]> x, tensor<fp16, [1, 10]> y) {
            tensor<fp16, [1, 10]> var_3 = mul(x = x, y = y)[name = tensor<string, []>("op_3_cast_fp16")];
            tensor<fp16, [10, 10]> w = const()[name = tensor<string, []>("w"), val = tensor<fp16, [10, 10]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp16, []> eps = const()[name = tensor<string, []>("eps"), val = tensor<fp16, []>(0x1.5p-17)];
        } -> (var_3);
}
)";

// The iOS 18 style: bare scalar types and string("...") literals.
constexpr const char* kIos18Program = R"(program(1.3)
[buildInfo = dict<string, string>({{"coremlc-version", "3505.4.1"}, {"coremltools-version", "9.0"}})]
{
    func main<ios18>(tensor<fp32, [1, 64, 1, ?]> x) {
        string pad_type = const()[name = string("pad_type"), val = string("valid")];
        int32 groups = const()[name = string("groups"), val = int32(1)];
        bool flag = const()[name = string("flag"), val = bool(true)];
        tensor<int32, [2, 2]> grid = const()[name = string("grid"), val = tensor<int32, [2, 2]>([[1, -2], [3, 4]])];
        tensor<fp32, [1, 64, 1, ?]> a, tensor<fp32, [1, 64, 1, ?]> b = split(axis = groups, num_splits = groups, x = x)[name = string("s")];
        (tensor<fp32, [1, 64, 1, ?]> c, tensor<fp32, [1, 64, 1, ?]> d) = split(axis = groups, num_splits = groups, x = x)[name = string("t")];
        tensor<fp32, [1, 128, 1, ?]> e = concat(axis = groups, interleave = flag, values = (a, d))[name = string("e")];
    } -> (e, b);
}
)";

TEST(MilParser, ReadsTheIos16LayoutWithItsValues) {
    const Program p = parseProgram(kIos16Program);
    EXPECT_EQ(p.version, "1.0");
    ASSERT_EQ(p.attributes.size(), 1u);
    EXPECT_EQ(p.attributes[0].first, "buildInfo");
    const Literal& info = p.attributes[0].second;
    EXPECT_EQ(info.type.kind, ValueType::Kind::dict);
    // A dict is stored flat as key, value, key, value: two entries give four items, and items[1]
    // is the value of the first key.
    ASSERT_EQ(info.items.size(), 4u);
    EXPECT_EQ(info.items[1].stringValue(), "3402.3.2");

    ASSERT_EQ(p.functions.size(), 1u);
    const Function& f = p.functions[0];
    EXPECT_EQ(f.name, "main");
    EXPECT_EQ(f.opset, "ios16");
    ASSERT_EQ(f.inputs.size(), 2u);
    EXPECT_EQ(f.inputs[1].name, "y");
    EXPECT_EQ(f.inputs[1].type.toString(), "tensor<fp16, [1, 10]>");
    ASSERT_EQ(f.body.operations.size(), 3u);
    const Operation& mul = f.body.operations[0];
    EXPECT_EQ(mul.type, "mul");
    // The display name comes from the name attribute, which differs here from the output's name,
    // var_3.
    EXPECT_EQ(mul.displayName(), "op_3_cast_fp16");
    EXPECT_EQ(mul.location.line, 5);
    ASSERT_NE(mul.input("y"), nullptr);
    EXPECT_EQ(mul.input("y")->bindings[0].name, "y");

    // The parser records where the data lies without resolving it: @model_path stays in the path
    // as written.
    const Literal* w = f.body.operations[1].attribute("val");
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->blob.has_value());
    EXPECT_EQ(w->blob->path, "@model_path/weights/weight.bin");
    EXPECT_EQ(w->blob->offset, 64u);

    const Literal* eps = f.body.operations[2].attribute("val");
    ASSERT_NE(eps, nullptr);
    ASSERT_NE(eps->floats(), nullptr);
    // The hex float is 1.3125 times 2 to the power -17, about 1.0014e-5. It has an exact binary
    // form, so no rounding hides a misread digit or exponent.
    EXPECT_DOUBLE_EQ(eps->floats()->at(0), 0x1.5p-17);
    EXPECT_EQ(f.body.outputs, std::vector<std::string>{"var_3"});
}

TEST(MilParser, ReadsTheIos18StyleSeveralOutputsAndVariadicArguments) {
    const Program p = parseProgram(kIos18Program);
    const Function& f = p.functions.at(0);
    EXPECT_EQ(f.opset, "ios18");
    // A "?" in a shape is kept as a dimension that is not known, rather than refused or replaced
    // by a number.
    EXPECT_FALSE(f.inputs[0].type.dims[3].known());
    const auto& ops = f.body.operations;
    ASSERT_EQ(ops.size(), 7u);
    EXPECT_EQ(ops[0].attribute("val")->stringValue(), "valid");
    EXPECT_EQ(ops[1].attribute("val")->integers()->at(0), 1);
    // Booleans share the integer storage, so true reads back as 1.
    EXPECT_EQ(ops[2].attribute("val")->integers()->at(0), 1);
    EXPECT_EQ(*ops[3].attribute("val")->integers(), (std::vector<std::int64_t>{1, -2, 3, 4}));
    // The two split statements differ in form: the first lists its outputs bare, the second puts
    // them in parentheses. Both have to give two outputs in written order.
    ASSERT_EQ(ops[4].outputs.size(), 2u);
    EXPECT_EQ(ops[4].outputs[1].name, "b");
    ASSERT_EQ(ops[5].outputs.size(), 2u);
    EXPECT_EQ(ops[5].outputs[0].name, "c");
    const Argument* values = ops[6].input("values");
    ASSERT_NE(values, nullptr);
    // The list flag tells the parenthesised form (a, d) from a single value, and the bindings keep
    // the order in which the operands were written.
    EXPECT_TRUE(values->list);
    ASSERT_EQ(values->bindings.size(), 2u);
    EXPECT_EQ(values->bindings[1].name, "d");
    // Outputs follow the return list and not the order of definition: b is produced before e, yet
    // e comes first.
    EXPECT_EQ(f.body.outputs, (std::vector<std::string>{"e", "b"}));
}

TEST(MilParser, ReadsEveryLiteralForm) {
    const Program p = parseProgram(R"(program(1.0) {
  func main<ios17>() {
    tensor<fp32, [6]> f = const()[val = tensor<fp32, [6]>([0x1p+0, -0x1.8p-1, 2.5e-3, inf, -inf, nan])];
    tensor<string, [2]> s = const()[val = tensor<string, [2]>(["a\"b", "line\n"])];
    tensor<bool, [2]> b = const()[val = tensor<bool, [2]>([true, false])];
    tensor<uint64, []> big = const()[val = tensor<uint64, []>(18446744073709551615)];
    tensor<int32, [0]> empty = const()[val = tensor<int32, [0]>([])];
    tensor<int32, []> t = const()[val = tuple<int32, string>(7, "x"), other = list<int32, 2>(1, 2), l = list<tensor<int32, [2]>, ?>([1, 2], [3, 4])];
  } -> (f);
})");
    const auto& ops = p.functions.at(0).body.operations;
    const auto& f = *ops[0].attribute("val")->floats();
    EXPECT_EQ(f[0], 1.0);
    // The digits 1.8 in hex are 1.5, halved by p-1 and negated: -0.75.
    EXPECT_EQ(f[1], -0.75);
    EXPECT_DOUBLE_EQ(f[2], 2.5e-3);
    EXPECT_TRUE(std::isinf(f[3]) && f[3] > 0);
    EXPECT_TRUE(std::isinf(f[4]) && f[4] < 0);
    EXPECT_TRUE(std::isnan(f[5]));
    // The program is a raw string, so the backslashes reach the parser and it must decode them: \"
    // to a quote and \n to a line break.
    EXPECT_EQ(*ops[1].attribute("val")->strings(), (std::vector<std::string>{"a\"b", "line\n"}));
    EXPECT_EQ(*ops[2].attribute("val")->integers(), (std::vector<std::int64_t>{1, 0}));
    // 2^64 - 1 does not fit the signed 64-bit storage. It is held with the same bits, as -1, and
    // the cast back to unsigned recovers it.
    EXPECT_EQ(static_cast<std::uint64_t>(ops[3].attribute("val")->integers()->at(0)), 18446744073709551615ull);
    // An empty tensor still has integer storage, merely with no elements, so the accessor's
    // pointer can be followed.
    EXPECT_TRUE(ops[4].attribute("val")->integers()->empty());
    // The statement declares tensor<int32, []> while its val is a tuple, and the text still has to
    // parse: agreement between the two is not a matter of syntax. Composite values hold their
    // parts in items, each a literal of its own.
    const Literal& tuple = *ops[5].attribute("val");
    ASSERT_EQ(tuple.items.size(), 2u);
    EXPECT_EQ(tuple.items[1].stringValue(), "x");
    EXPECT_EQ(ops[5].attribute("other")->items.size(), 2u);
    ASSERT_EQ(ops[5].attribute("l")->items.size(), 2u);
    // Inside the typed list the elements are bare brackets such as [3, 4] and take their tensor
    // type from the list.
    EXPECT_EQ(*ops[5].attribute("l")->items[1].integers(), (std::vector<std::int64_t>{3, 4}));
}

TEST(MilParser, ReadsSeveralFunctionsAttributesAndNestedBlocks) {
    const Program p = parseProgram(R"(program(1.3)
{
  func main<ios18>(tensor<int32, [1]> n) [FlexibleShapeInformation = tuple<tuple<tensor<string, []>, dict<tensor<string, []>, tensor<int32, [?]>>>, tuple<tensor<string, []>, dict<tensor<string, []>, list<tensor<int32, [2]>, ?>>>>((("DefaultShapes", {{"n", [1]}}), ("RangeDims", {{"n", [[1, 4]]}}))), Empty = tuple<tuple<string>>()] {
    tensor<int32, [1]> r = while_loop(loop_vars = (n))
      (tensor<int32, [1]> n_x) {
        tensor<bool, []> go = const()[val = bool(false)];
      } -> (go)
      (tensor<int32, [1]> m_x) {
      } -> (m_x);
  } -> (r);
  func other<ios17>(tensor<fp32, [2]> x) {
  } -> (x);
})");
    // The attribute named Empty has no assertion of its own; a composite value without parts just
    // has to get through the parser.
    ASSERT_EQ(p.functions.size(), 2u);
    EXPECT_NE(p.function("other"), nullptr);
    EXPECT_EQ(p.functions[0].attributes.at(0).first, "FlexibleShapeInformation");
    const Literal& flexible = p.functions[0].attributes.at(0).second;
    ASSERT_EQ(flexible.items.size(), 2u);
    // Each inner tuple is a name followed by a dict, so items[1] is ("RangeDims", {{"n", [[1,
    // 4]]}}). Its dict is flat again: item 0 is the key n, item 1 the list of ranges, whose first
    // element is the tensor [1, 4].
    EXPECT_EQ(flexible.items[1].items.at(0).stringValue(), "RangeDims");
    const Literal& ranges = flexible.items[1].items.at(1);
    ASSERT_EQ(ranges.items.size(), 2u);
    EXPECT_EQ(*ranges.items[1].items.at(0).integers(), (std::vector<std::int64_t>{1, 4}));
    const Operation& loop = p.functions[0].body.operations.at(0);
    // The blocks follow the operation's arguments and belong to it, each with its own inputs and
    // outputs. The second has no statements and returns its own input, which must not make it
    // vanish.
    ASSERT_EQ(loop.blocks.size(), 2u);
    EXPECT_EQ(loop.blocks[0].inputs.at(0).name, "n_x");
    EXPECT_EQ(loop.blocks[0].outputs, std::vector<std::string>{"go"});
    EXPECT_EQ(loop.blocks[1].outputs, std::vector<std::string>{"m_x"});
}

// A text that must be refused and the place expected in the error. Lines and columns count from 1,
// and the column is that of the token's first character.
struct MalformedCase {
    const char* name;
    const char* text;
    int line, column;
    const char* token;  // as reported; "" for the end of the text
};

class MalformedProgram : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedProgram, IsReportedWithItsPlaceAndToken) {
    const MalformedCase& c = GetParam();
    try {
        parseProgram(c.text);
        FAIL() << "parsed";
    } catch (const MilSyntaxError& e) {
        EXPECT_EQ(e.location().line, c.line) << e.what();
        EXPECT_EQ(e.location().column, c.column) << e.what();
        EXPECT_EQ(e.token(), c.token) << e.what();
        // The line has to appear in the message too, since callers may show nothing but what().
        EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line)), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedProgram,
    ::testing::Values(
        MalformedCase{"empty", "", 1, 1, ""},
        MalformedCase{"notAProgram", "function(1.0) {}", 1, 1, "function"},
        MalformedCase{"missingBrace", "program(1.0)\n{\n  func main<ios17>() {\n  } -> ()\n", 5, 1, ""},
        MalformedCase{"unknownType", "program(1.0) {\n func main<ios17>(tensor<fp99, [1]> x) {\n } -> (x);\n}", 2, 26, "fp99"},
        MalformedCase{"badCharacter", "program(1.0) {\n func main<ios17>() {\n  $ \n } -> ();\n}", 3, 3, "$"},
        MalformedCase{"unterminatedString", "program(1.0) {\n func main<ios17>() {\n  string s = const()[val = string(\"abc\n", 3, 35, "\"abc"},
        MalformedCase{"countMismatch", "program(1.0) {\n func main<ios17>() {\n  tensor<int32, [3]> a = const()[val = tensor<int32, [3]>([1, 2])];\n } -> (a);\n}", 3, 40, "tensor<int32, [3]>"},
        MalformedCase{"missingSemicolon", "program(1.0) {\n func main<ios17>(tensor<fp32, [1]> x) {\n  tensor<fp32, [1]> y = relu(x = x)\n } -> (y);\n}", 4, 2, "}"},
        MalformedCase{"duplicateArgument", "program(1.0) {\n func main<ios17>(tensor<fp32, [1]> x) {\n  tensor<fp32, [1]> y = add(x = x, x = x);\n } -> (y);\n}", 3, 36, "x"},
        MalformedCase{"floatForInt", "program(1.0) {\n func main<ios17>() {\n  int32 a = const()[val = int32(1.5)];\n } -> (a);\n}", 3, 33, "1.5"},
        MalformedCase{"badHexFloat", "program(1.0) {\n func main<ios17>() {\n  fp32 a = const()[val = fp32(0x1.zp3)];\n } -> (a);\n}", 3, 31, "0x1.zp3"},
        MalformedCase{"blobWithoutOffset", "program(1.0) {\n func main<ios17>() {\n  tensor<fp32, [1]> a = const()[val = tensor<fp32, [1]>(BLOBFILE(path = string(\"w\")))];\n } -> (a);\n}", 3, 84, ")"},
        MalformedCase{"trailingTokens", "program(1.0) {\n} extra", 2, 3, "extra"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// What is at stake is the process rather than the exception: a parser that recurses once per level
// would overflow its stack at 100000 levels, and that cannot be caught. The limit has to end the
// descent first.
TEST(MilParser, RefusesNestingBeyondItsLimitWithoutExhaustingTheStack) {
    std::string deep = "program(1.0) {\n func main<ios17>() {\n  tensor<int32, [1]> a = const()[val = tensor<int32, [1]>(";
    for (int i = 0; i < 100000; ++i) deep += '[';
    EXPECT_THROW(parseProgram(deep), MilSyntaxError);
    // Types nest as well as values, so the depth must also be bounded while a parameter's type is
    // read.
    std::string types = "program(1.0) {\n func main<ios17>(";
    for (int i = 0; i < 100000; ++i) types += "tuple<";
    EXPECT_THROW(parseProgram(types), MilSyntaxError);
}

// Inputs the fuzzer found crashing or hanging; each must end in a result or a
// syntax error.
TEST(MilParser, FuzzerRegressionInputsEndInAResultOrAnError) {
    const std::filesystem::path dir = std::filesystem::path(PROJECT_SOURCE_DIR) / "engine/tests/runtime/mil/fuzz-regressions";
    // Checked first because the directory iterator would throw on a missing folder and hide the
    // cause.
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Binary mode hands the parser the exact bytes of the file, without line-end translation.
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        try {
            // The result is ignored on purpose. Another kind of exception is not caught here and
            // fails the test.
            parseProgram(text.str());
        } catch (const MilSyntaxError&) {
        }
        ++seen;
    }
    // Without this an empty folder would let the test pass having parsed nothing.
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace tessarine::ml::mil
