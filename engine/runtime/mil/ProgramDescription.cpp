/*
 * Reads a compiled program's JSON metadata and merges it with a parsed function to form the
 * description of a model's inputs and outputs. Control runs in three steps: the metadata file is
 * parsed into a ProgramMetadata, its default function name helps pick the function to run, and
 * that function's types are then matched by name with the metadata's features. Element types and
 * shapes come from the program; the metadata adds optionality, flexible shapes and descriptive
 * text. Problems found here go through fail(), which is given the path of the file at fault, so
 * the program file and the metadata file must not be swapped in a call.
 */
#include "runtime/mil/ProgramDescription.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "runtime/ModelError.h"

namespace tessarine::ml::mil {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Marked [[noreturn]] so that functions with a result, such as selectFunction, may end in a call
// to it without a return statement.
[[noreturn]] void fail(const fs::path& file, const std::string& problem) { throw ModelError::loadFailed(file, problem); }

/// "[1, 128, 3001]" (or a JSON array) -> numbers.
std::vector<std::int64_t> parseShape(const json& value, const fs::path& file, const std::string& what) {
    // Both forms are brought to one: text such as "[1, 128]" is parsed into a JSON array, an array
    // is used as it is, and the checks below see no difference.
    json parsed = value;
    if (value.is_string()) {
        try {
            parsed = json::parse(value.get<std::string>());
        } catch (const json::exception&) {
            fail(file, what + " is not a shape: " + value.get<std::string>());
        }
    }
    if (!parsed.is_array()) fail(file, what + " is not a shape");
    std::vector<std::int64_t> shape;
    for (const json& d : parsed) {
        // A dimension of -1 is accepted and stands for a flexible size, so [1, -1] passes while
        // [1, -2] fails. 3.0 fails as well, because JSON numbers with a fraction part are not
        // integers here.
        if (!d.is_number_integer() || d.get<std::int64_t>() < -1) fail(file, what + " has a dimension that is not a size");
        shape.push_back(d.get<std::int64_t>());
    }
    return shape;
}

// Only the outer list is unpacked here. Each element goes to parseShape, so it may again be text
// or an array: "[[1, 10], [1, 20]]" gives two shapes of rank 2.
std::vector<std::vector<std::int64_t>> parseShapeList(const json& value, const fs::path& file, const std::string& what) {
    json parsed = value;
    if (value.is_string()) {
        try {
            parsed = json::parse(value.get<std::string>());
        } catch (const json::exception&) {
            fail(file, what + " is not a list of shapes");
        }
    }
    if (!parsed.is_array()) fail(file, what + " is not a list of shapes");
    std::vector<std::vector<std::int64_t>> shapes;
    for (const json& s : parsed) shapes.push_back(parseShape(s, file, what));
    return shapes;
}

// Flags may be written as a boolean, a number or text. Anything not recognised, such as "True" or
// null, counts as false and raises no error.
bool truthy(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string()) return value.get<std::string>() == "1" || value.get<std::string>() == "true";
    return false;
}

// A missing key gives an empty list, which describeFunction takes as nothing to compare against. A
// key that is present but malformed is an error.
std::vector<ProgramMetadata::Feature> readFeatures(const json& root, const char* key, const fs::path& file) {
    std::vector<ProgramMetadata::Feature> features;
    if (!root.contains(key)) return features;
    if (!root[key].is_array()) fail(file, std::string("'") + key + "' is not a list");
    for (const json& entry : root[key]) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
            fail(file, std::string("an entry of '") + key + "' has no name");
        }
        ProgramMetadata::Feature f;
        f.name = entry["name"].get<std::string>();
        // Starts the messages below, so that a bad shape is reported with its list and feature
        // name.
        const std::string what = std::string(key) + " feature '" + f.name + "'";
        if (entry.contains("dataType") && entry["dataType"].is_string()) f.dataType = entry["dataType"].get<std::string>();
        if (entry.contains("shape")) f.shape = parseShape(entry["shape"], file, what + " shape");
        if (entry.contains("isOptional")) f.optional = truthy(entry["isOptional"]);
        if (entry.contains("shapeRange")) {
            for (const auto& range : parseShapeList(entry["shapeRange"], file, what + " shapeRange")) {
                // The size is tested first, so range[0] exists when it is read. The lower bound
                // may not be negative, but the upper one may be -1, which parseShape lets through:
                // [1, -1] is accepted and [-1, 5] is not.
                if (range.size() != 2 || range[0] < 0) fail(file, what + " shapeRange needs [lower, upper] per dimension");
                f.shapeRange.emplace_back(range[0], range[1]);
            }
        }
        if (entry.contains("enumeratedShapes")) f.enumeratedShapes = parseShapeList(entry["enumeratedShapes"], file, what + " enumeratedShapes");
        features.push_back(std::move(f));
    }
    return features;
}

// Gives the element type a caller sees for a program type, or nullopt if there is none. Direction
// matters: a boolean result is handed out as int32, while a boolean input gives nullopt and makes
// describeFunction fail.
std::optional<DataType> featureType(DType type, bool input) {
    switch (type) {
        case DType::fp16: return DataType::float16;
        case DType::fp32: return DataType::float32;
        case DType::fp64: return DataType::float64;
        case DType::int32: return DataType::int32;
        default:
            // Outputs of other integer types (and bool) are delivered as int32.
            if (!input && (isInteger(type) || type == DType::boolean)) return DataType::int32;
            return std::nullopt;
    }
}

const ProgramMetadata::Feature* findFeature(const std::vector<ProgramMetadata::Feature>& list, const std::string& name) {
    for (const auto& f : list) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace

ProgramMetadata readProgramMetadata(const fs::path& file) {
    ProgramMetadata m;
    std::error_code ec;
    // This overload reports errors through ec and does not throw, so a path whose status cannot be
    // read also ends in the not-present result.
    if (!fs::exists(file, ec)) return m;
    std::ifstream in(file, std::ios::binary);
    if (!in) fail(file, "cannot be read");
    std::stringstream buffer;
    buffer << in.rdbuf();
    json root;
    try {
        root = json::parse(buffer.str());
    } catch (const json::exception& e) {
        fail(file, std::string("is not valid JSON: ") + e.what());
    }
    if (root.is_array()) {
        if (root.empty() || !root[0].is_object()) fail(file, "does not hold a model description object");
        // Only the first element is used. The assignment takes its argument by value, so the
        // element is copied before the array that holds it is replaced.
        root = root[0];
    }
    if (!root.is_object()) fail(file, "does not hold a model description object");
    // Set only once the top level is known to be an object. describeFunction relies on it to tell
    // a real description from an absent file.
    m.present = true;
    m.inputs = readFeatures(root, "inputSchema", file);
    m.outputs = readFeatures(root, "outputSchema", file);
    if (root.contains("userDefinedMetadata") && root["userDefinedMetadata"].is_object()) {
        for (const auto& [key, value] : root["userDefinedMetadata"].items()) {
            // The map holds text only, so other values are kept as their JSON form: the number 3
            // becomes "3" and true becomes "true".
            m.metadata[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    // Runs after the user-defined entries, so a top-level field such as "version" replaces a user
    // entry of the same name. Fields that are not text are skipped.
    for (const char* key : {"author", "license", "shortDescription", "version", "computePrecision", "storagePrecision"}) {
        if (root.contains(key) && root[key].is_string()) m.metadata[key] = root[key].get<std::string>();
    }
    if (root.contains("defaultFunctionName") && root["defaultFunctionName"].is_string()) {
        m.defaultFunction = root["defaultFunctionName"].get<std::string>();
    }
    return m;
}

const Function& selectFunction(const Program& program, const ProgramMetadata& metadata, const fs::path& milFile) {
    if (program.functions.empty()) fail(milFile, "the program has no function");
    // An empty default name counts as no name at all. A name that is given but not found is an
    // error, with no fall back to main, since running another function would give wrong results
    // silently.
    if (metadata.defaultFunction && !metadata.defaultFunction->empty()) {
        if (const Function* f = program.function(*metadata.defaultFunction)) return *f;
        fail(milFile, "the program has no function '" + *metadata.defaultFunction + "' (the default function metadata.json names)");
    }
    if (const Function* f = program.function("main")) return *f;
    // A lone function is used whatever it is called. The reference points into the program's own
    // list, so the program must outlive its use.
    if (program.functions.size() == 1) return program.functions.front();
    std::string names;
    for (const Function& f : program.functions) names += (names.empty() ? "" : ", ") + f.name;
    fail(milFile, "the program has several functions (" + names + ") and none is called main");
}

ModelDescription describeFunction(const Function& function, const ProgramMetadata& metadata, const fs::path& milFile,
                                  const fs::path& metadataFile) {
    ModelDescription d;
    d.kind = "mlprogram";
    d.metadata = metadata.metadata;
    // Shared by inputs and outputs; the flag picks both the type rules of featureType and the
    // metadata list to search. The location goes into the message so that the line in the program
    // text can be found.
    auto describe = [&](const std::string& name, const ValueType& type, SourceLocation location, bool input) {
        const std::string what = std::string(input ? "input" : "output") + " '" + name + "'";
        const auto at = "line " + std::to_string(location.line) + ", column " + std::to_string(location.column) + ": ";
        if (!type.isTensor()) fail(milFile, at + what + " has type " + type.toString() + "; a model feature must be a tensor");
        const auto dataType = featureType(type.dtype, input);
        if (!dataType) fail(milFile, at + what + " has element type " + std::string(dtypeName(type.dtype)) + ", which a model input cannot have");
        FeatureDescription f;
        f.name = name;
        f.type = FeatureType::multiArray;
        f.dataType = *dataType;
        f.shape = type.shape();
        if (const auto* m = findFeature(input ? metadata.inputs : metadata.outputs, name)) {
            f.optional = m->optional;
            // The range is taken over only if it has one pair per dimension; otherwise the feature
            // is left without one.
            if (!m->shapeRange.empty() && m->shapeRange.size() == f.shape.size()) f.shapeRange = m->shapeRange;
            for (const auto& s : m->enumeratedShapes) {
                // Shapes of another rank are dropped one by one: for a program shape of rank 2,
                // [1, 10] is kept and [1, 1, 10] is not.
                if (s.size() == f.shape.size()) f.enumeratedShapes.push_back(s);
            }
            // Only ranks are compared, as a flexible dimension is -1 in the program and may have a
            // concrete size in the metadata: [1, 10] agrees with [1, -1], but [10] fails. An
            // omitted or empty shape skips the check.
            if (!m->shape.empty() && m->shape.size() != f.shape.size()) {
                fail(metadataFile, what + " has rank " + std::to_string(m->shape.size()) + " here but " +
                                       std::to_string(f.shape.size()) + " in the program");
            }
        } else if (metadata.present && !(input ? metadata.inputs : metadata.outputs).empty()) {
            // Reached only if the metadata lists at least one feature for this direction; with an
            // empty list the program's features are accepted unchecked.
            fail(metadataFile, what + " of the program is not listed");
        }
        return f;
    };
    for (const NamedType& input : function.inputs) d.inputs.push_back(describe(input.name, input.type, input.location, true));
    // Output types are those of the values the function returns.
    for (const std::string& name : function.body.outputs) {
        // The search does not stop at the first match, so the last operation output with the name
        // wins. Function inputs are looked at afterwards and win over both, which also covers a
        // function that returns one of its inputs directly.
        const NamedType* found = nullptr;
        for (const Operation& op : function.body.operations) {
            for (const NamedType& out : op.outputs) {
                if (out.name == name) found = &out;
            }
        }
        for (const NamedType& in : function.inputs) {
            if (in.name == name) found = &in;
        }
        if (found == nullptr) fail(milFile, "the function returns '" + name + "', which is not defined");
        d.outputs.push_back(describe(name, found->type, found->location, false));
    }
    // describe() has checked that the program's features appear in the metadata; these two loops
    // check the other direction. They need d.inputs and d.outputs to be complete, so they come
    // last.
    for (const auto& m : metadata.inputs) {
        if (!d.input(m.name)) fail(metadataFile, "input feature '" + m.name + "' is not an input of the program's function");
    }
    for (const auto& m : metadata.outputs) {
        if (!d.output(m.name)) fail(metadataFile, "output feature '" + m.name + "' is not an output of the program's function");
    }
    return d;
}

}  // namespace tessarine::ml::mil
