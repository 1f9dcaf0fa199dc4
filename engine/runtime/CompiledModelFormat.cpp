/*
 * Reads a compiled-model directory into a ModelSpec, and writes such a directory in the same
 * layout. Reading goes from the JSON description to its feature lists, and then to the
 * memory-mapped weight file and the tensor table that locates weights in it. A tensor's shape,
 * byte count and offset are checked against the real file size before a pointer into the mapping
 * is formed. Tensors point into that mapping and own no bytes, so both are handed over together in
 * ModelWeights. Problems found while reading go through fail(), which names the file at fault.
 */
#include "runtime/CompiledModelFormat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <fstream>

#include "runtime/ModelError.h"
#include "shared/Error.h"
#include "shared/RegularFile.h"

namespace tessarine::ml {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Cause = ModelError::Cause;

/// A description is at most a few hundred kilobytes even for the largest
/// networks; a file far beyond that is not one, and reading it whole would
/// only cost memory.
constexpr std::size_t kMaxDescriptionBytes = 16 << 20;

// The cause defaults to the file's content, so a caller reporting an operating-system failure has
// to pass Cause::system itself.
[[noreturn]] void fail(const fs::path& file, const std::string& problem, Cause cause = Cause::content) {
    throw ModelError::loadFailed(file, problem, cause);
}

std::string errnoText(int err) { return SystemError::fromErrno(err).description(); }

/// Whether an error opening or reading a model file is about the file itself
/// (missing, not a file, implausibly large) rather than about the system.
bool isContentError(long errnoValue) {
    // An errno outside this list, such as EACCES or EMFILE, is reported as a system problem.
    return errnoValue == ENOENT || errnoValue == ENOTDIR || errnoValue == EISDIR || errnoValue == ESPIPE ||
           errnoValue == EFBIG;
}

json readDescriptionJson(const fs::path& file) {
    std::string text;
    try {
        text = readRegularFile(file, kMaxDescriptionBytes);
    } catch (const SystemError& e) {
        if (e.code() == ENOENT) fail(file, "file is missing");
        fail(file, "cannot be read: " + e.description(), isContentError(e.code()) ? Cause::content : Cause::system);
    }
    // Covers syntax errors only; a well-formed document with a field of the wrong type is caught
    // later, in readCompiledModel.
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        fail(file, std::string("is not valid JSON: ") + e.what());
    }
}

/// Whether a tensor of `shape` has at most `limit` elements (computed without overflow).
bool elementsFitIn(const std::vector<std::int64_t>& shape, std::uint64_t limit) {
    // A zero dimension makes the count zero whatever the others are. It has to return here,
    // because the loop below divides by each dimension.
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return true;
    std::uint64_t n = 1;
    for (const std::int64_t d : shape) {
        const auto dimension = static_cast<std::uint64_t>(d);
        // Dividing the limit instead of multiplying n keeps the product from wrapping. With limit
        // 100 and shape {20, 6}, n is 20 after the first step, then 100 / 6 = 16 is less than 20,
        // so the answer is false and 120 is never computed.
        if (n > limit / dimension) return false;
        n *= dimension;
    }
    // The loop already keeps n within the limit, so this decides only for an empty shape, where n
    // is still 1 and a limit of 0 must be refused.
    return n <= limit;
}

/// Whether every element of a floating-point tensor is a finite number; a NaN
/// or an infinity in a weight spreads through every output it reaches.
bool hasOnlyFiniteValues(const Tensor& t) {
    // Float types are scanned element by element, which reads the whole tensor from the mapping at
    // load time.
    switch (t.type) {
        case TensorType::float32: {
            const auto values = t.as<float>();
            return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
        }
        case TensorType::float16: {
            const auto values = t.as<std::uint16_t>();
            // The values are raw half-precision bits. 0x7C00 covers the five exponent bits, and
            // all of them set means infinity or NaN: 1.0 is 0x3C00 and passes, negative infinity
            // is 0xFC00 and does not.
            return std::none_of(values.begin(), values.end(), [](std::uint16_t v) { return (v & 0x7C00) == 0x7C00; });
        }
        case TensorType::bfloat16: {
            const auto values = t.as<std::uint16_t>();
            // The same test with bfloat16's eight exponent bits: 1.0 is 0x3F80 and passes,
            // infinity is 0x7F80 and does not.
            return std::none_of(values.begin(), values.end(), [](std::uint16_t v) { return (v & 0x7F80) == 0x7F80; });
        }
        // Integer formats have no bit pattern for NaN or infinity, so there is nothing to scan.
        case TensorType::int8:
        case TensorType::uint8:
        case TensorType::int32:
        case TensorType::int4:
            break;
    }
    return true;
}

// Reads a list of dimensions. Zero is accepted, and -1 only where allowFlexible is set, as it is
// for features; stored tensors need concrete sizes, which elementsFitIn also relies on. Callers
// pass a null value when the entry has no shape, and the list check rejects it.
std::vector<std::int64_t> readShape(const fs::path& file, const json& value, const std::string& what, bool allowFlexible) {
    if (!value.is_array()) fail(file, what + " has no shape list");
    std::vector<std::int64_t> shape;
    for (const json& d : value) {
        if (!d.is_number_integer()) fail(file, what + " has a non-integer dimension");
        const auto dim = d.get<std::int64_t>();
        if (dim < 0 && !(allowFlexible && dim == -1)) fail(file, what + " has a negative dimension");
        shape.push_back(dim);
    }
    return shape;
}

FeatureDescription readFeature(const fs::path& file, const json& entry, const std::string& list) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
        fail(file, "an entry of '" + list + "' has no name");
    }
    FeatureDescription f;
    f.name = entry["name"].get<std::string>();
    const std::string what = list + " feature '" + f.name + "'";
    // A missing type becomes an empty string, which matches none of the names below and ends as an
    // unknown type.
    const std::string type = entry.value("type", std::string());
    if (type == "int64") {
        f.type = FeatureType::int64;
    } else if (type == "double") {
        f.type = FeatureType::float64;
    } else if (type == "string") {
        f.type = FeatureType::string;
    } else if (auto dt = dataTypeFromName(type)) {
        f.type = FeatureType::multiArray;
        f.dataType = *dt;
        f.shape = readShape(file, entry.value("shape", json()), what, true);
    } else {
        fail(file, what + " has unknown type '" + type + "'");
    }
    if (entry.contains("optional")) {
        if (!entry["optional"].is_boolean()) fail(file, what + " has a non-boolean 'optional'");
        f.optional = entry["optional"].get<bool>();
    }
    return f;
}

std::vector<FeatureDescription> readFeatures(const fs::path& file, const json& root, const std::string& list) {
    if (!root.contains(list) || !root[list].is_array()) fail(file, "'" + list + "' is missing or not a list");
    std::vector<FeatureDescription> features;
    for (const json& entry : root[list]) {
        FeatureDescription f = readFeature(file, entry, list);
        // Names must be unique within one list. Inputs and outputs are read by separate calls, so
        // an input and an output may share a name.
        for (const auto& other : features) {
            if (other.name == f.name) fail(file, list + " feature '" + f.name + "' is declared twice");
        }
        features.push_back(std::move(f));
    }
    return features;
}

/// Maps `file` read-only; the mapping is released when the last holder goes.
std::shared_ptr<const void> mapFile(const fs::path& file, std::size_t& size) {
    int fd = -1;
    try {
        fd = openRegularFile(file);
    } catch (const SystemError& e) {
        if (e.code() == ENOENT) fail(file, "file is missing");
        fail(file, "cannot be opened: " + e.description(), isContentError(e.code()) ? Cause::content : Cause::system);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close(), which may overwrite it.
        const int err = errno;
        ::close(fd);
        fail(file, "cannot be examined: " + errnoText(err), Cause::system);
    }
    size = static_cast<std::size_t>(st.st_size);
    // Refusing short files here keeps the magic comparison in readWeights inside the mapping, and
    // keeps an empty file away from mmap, which rejects a length of zero.
    if (size < kWeightHeaderBytes) {
        ::close(fd);
        fail(file, "is truncated: " + std::to_string(size) + " bytes, shorter than its " +
                       std::to_string(kWeightHeaderBytes) + "-byte header");
    }
    void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved for the message below, since close() may change errno. Closing the descriptor does not
    // end the mapping.
    const int err = errno;
    ::close(fd);
    if (base == MAP_FAILED) fail(file, "cannot be mapped: " + errnoText(err), Cause::system);
    // The deleter captures the size because munmap needs the length as well as the address.
    return std::shared_ptr<const void>(base, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
}

// Maps the weight file and builds the tensor table over it. Errors in the table's entries are
// blamed on the description file, while missing or bad bytes are blamed on the weight file.
ModelWeights readWeights(const fs::path& directory, const fs::path& descriptionFile, const json& root) {
    const fs::path file = directory / kWeightFileName;
    std::size_t size = 0;
    std::shared_ptr<const void> mapping = mapFile(file, size);
    const auto* base = static_cast<const std::byte*>(mapping.get());
    if (std::memcmp(base, kWeightMagic, sizeof kWeightMagic) != 0) fail(file, "is not a weight file (bad magic)");

    // The recorded size is optional. When present it must match exactly, so a cut-off or
    // mismatched weight file is reported as such before any single tensor is looked at.
    if (root.contains("weights")) {
        const json& w = root["weights"];
        if (!w.is_object() || !w.contains("bytes") || !w["bytes"].is_number_unsigned()) {
            fail(descriptionFile, "'weights' must give the weight file's size in 'bytes'");
        }
        const auto expected = w["bytes"].get<std::uint64_t>();
        if (size < expected) {
            fail(file, "is truncated: " + std::to_string(size) + " bytes, expected " + std::to_string(expected));
        }
        if (size > expected) {
            fail(file, "has " + std::to_string(size) + " bytes, expected " + std::to_string(expected));
        }
    }

    std::map<std::string, Tensor, std::less<>> tensors;
    if (!root.contains("tensors") || !root["tensors"].is_array()) fail(descriptionFile, "'tensors' is missing or not a list");
    for (const json& entry : root["tensors"]) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) {
            fail(descriptionFile, "a tensor entry has no name");
        }
        Tensor t;
        t.name = entry["name"].get<std::string>();
        const std::string what = "tensor '" + t.name + "'";
        // Tensors are looked up by name, and emplace below would silently keep the first of two
        // equal names.
        if (tensors.count(t.name) != 0) fail(descriptionFile, what + " is listed twice");
        const auto type = tensorTypeFromName(entry.value("type", std::string()));
        if (!type) fail(descriptionFile, what + " has an unknown type");
        t.type = *type;
        t.shape = readShape(descriptionFile, entry.value("shape", json()), what, false);
        if (!entry.contains("offset") || !entry["offset"].is_number_unsigned() || !entry.contains("bytes") ||
            !entry["bytes"].is_number_unsigned()) {
            fail(descriptionFile, what + " needs a non-negative 'offset' and 'bytes'");
        }
        const auto offset = entry["offset"].get<std::uint64_t>();
        const auto bytes = entry["bytes"].get<std::uint64_t>();
        // At most two elements per byte (4-bit weights): a shape beyond that
        // cannot be in the file, and its element count might not even fit a number.
        if (!elementsFitIn(t.shape, 2 * static_cast<std::uint64_t>(size))) {
            fail(descriptionFile, what + " has shape " + MultiArray::shapeString(t.shape) +
                                      ", more elements than the weight file can hold");
        }
        // The element count is computed only now that elementsFitIn has bounded it. The declared
        // bytes must equal what type and shape need: a float32 tensor of shape {2, 3} has to
        // declare 24.
        if (bytes != tensorByteSize(t.type, t.count())) {
            fail(descriptionFile, what + " declares " + std::to_string(bytes) + " bytes, but " +
                                      std::string(tensorTypeName(t.type)) + " " + MultiArray::shapeString(t.shape) +
                                      " needs " + std::to_string(tensorByteSize(t.type, t.count())));
        }
        // A mapping starts on a page boundary, so an offset divisible by 64 also gives an address
        // divisible by 64. The first allowed offset is 64, right after the header.
        if (offset % kTensorAlignment != 0 || offset < kWeightHeaderBytes) {
            fail(descriptionFile, what + " starts at offset " + std::to_string(offset) +
                                      ", which is not a 64-byte aligned position after the header");
        }
        // Testing the offset first keeps size - offset from wrapping, and subtracting avoids the
        // overflow that offset + bytes could have. In a 256-byte file, offset 192 leaves room for
        // 64 bytes.
        if (offset > size || bytes > size - offset) {
            fail(file, "is truncated: " + what + " needs bytes " + std::to_string(offset) + "..." +
                           std::to_string(offset + bytes) + " but the file has " + std::to_string(size));
        }
        // Points into the mapping without copying, so the tensor is valid only while the mapping
        // is held.
        t.data = base + offset;
        t.bytes = static_cast<std::size_t>(bytes);
        // Reads the tensor's values, so it has to come after the range check and after data and
        // bytes are set.
        if (!hasOnlyFiniteValues(t)) fail(file, what + " holds a value that is not a finite number (NaN or infinity)");
        tensors.emplace(t.name, std::move(t));
    }
    // The mapping moves into the result along with the tensors that point into it.
    return ModelWeights(file, std::move(mapping), std::move(tensors));
}

/// The model a parsed description describes.
ModelSpec readDescribedModel(const fs::path& directory, const fs::path& descriptionFile, const json& root) {
    if (!root.is_object()) fail(descriptionFile, "is not a JSON object");
    if (root.value("format", std::string()) != kFormatName) {
        fail(descriptionFile, std::string("is not a compiled-model description (format must be '") + kFormatName + "')");
    }
    if (!root.contains("formatVersion") || !root["formatVersion"].is_number_integer()) {
        fail(descriptionFile, "has no formatVersion");
    }
    // Only the exact version is accepted, and it is checked before the fields whose meaning could
    // depend on it.
    if (const int version = root["formatVersion"].get<int>(); version != kFormatVersion) {
        fail(descriptionFile, "has format version " + std::to_string(version) + ", this build reads version " +
                                  std::to_string(kFormatVersion));
    }

    ModelSpec spec;
    spec.directory = directory;
    if (!root.contains("kind") || !root["kind"].is_string() || root["kind"].get<std::string>().empty()) {
        fail(descriptionFile, "has no model kind");
    }
    spec.description.kind = root["kind"].get<std::string>();
    spec.description.inputs = readFeatures(descriptionFile, root, "inputs");
    spec.description.outputs = readFeatures(descriptionFile, root, "outputs");
    if (root.contains("metadata")) {
        if (!root["metadata"].is_object()) fail(descriptionFile, "'metadata' is not an object");
        for (const auto& [key, value] : root["metadata"].items()) {
            // Values that are not strings are kept as their JSON text, so the number 3 becomes "3"
            // and a list becomes "[1,2]".
            spec.description.metadata[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    // A missing entry counts as an empty object, whereas a present one of another type is refused
    // by the next check.
    spec.hyperParameters = root.value("hyperParameters", json::object());
    if (!spec.hyperParameters.is_object()) fail(descriptionFile, "'hyperParameters' is not an object");
    // Read last, so faults in the rest of the description are reported without opening the weight
    // file.
    spec.weights = readWeights(directory, descriptionFile, root);
    return spec;
}

}  // namespace

ModelSpec readCompiledModel(const fs::path& directory) {
    std::error_code ec;
    // The error_code overloads return false instead of throwing, so a lookup that fails also ends
    // in a ModelError.
    if (!fs::exists(directory, ec)) fail(directory, "model directory does not exist");
    if (!fs::is_directory(directory, ec)) fail(directory, "is not a model directory");

    const fs::path descriptionFile = directory / kDescriptionFileName;
    const json root = readDescriptionJson(descriptionFile);
    // Only JSON exceptions are converted here, for example from a "format" that is a number;
    // errors raised by fail() pass through with their own file and cause.
    try {
        return readDescribedModel(directory, descriptionFile, root);
    } catch (const json::exception& e) {
        // A field of an unexpected JSON type where the checks above do not look.
        fail(descriptionFile, std::string("is not a valid description: ") + e.what());
    }
}

// The counterpart of readFeature: the type strings must stay the ones it recognises, and only
// arrays carry a shape.
json featureDescriptionToJson(const FeatureDescription& feature) {
    json j;
    j["name"] = feature.name;
    switch (feature.type) {
        case FeatureType::multiArray:
            j["type"] = std::string(dataTypeName(feature.dataType));
            j["shape"] = feature.shape;
            break;
        case FeatureType::int64: j["type"] = "int64"; break;
        case FeatureType::float64: j["type"] = "double"; break;
        case FeatureType::string: j["type"] = "string"; break;
    }
    // Written only when set, since readFeature accepts an entry without it.
    if (feature.optional) j["optional"] = true;
    return j;
}

// Builds the whole weight file in memory first, which yields the offsets for the tensor table.
// Each tensor's bytes are stored as given; that they fit its type and shape is checked only when
// the directory is read back.
void writeCompiledModel(const fs::path& directory, const ModelDescription& description, const json& hyperParameters,
                        const std::vector<TensorData>& tensors) {
    fs::create_directories(directory);
    std::vector<char> blob(kWeightHeaderBytes, 0);
    std::memcpy(blob.data(), kWeightMagic, sizeof kWeightMagic);
    json table = json::array();
    for (const TensorData& t : tensors) {
        // Already a multiple of 64, because the header is 64 bytes long and the blob is padded
        // after each tensor.
        const std::size_t offset = blob.size();
        blob.insert(blob.end(), reinterpret_cast<const char*>(t.bytes.data()),
                    reinterpret_cast<const char*>(t.bytes.data()) + t.bytes.size());
        // Rounds the length up to the next multiple of 64 and fills with zeros. After a 10-byte
        // tensor at offset 64 the blob has 74 bytes, and (74 + 63) / 64 * 64 gives 128.
        blob.resize((blob.size() + kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment, 0);
        table.push_back({{"name", t.name},
                         {"type", std::string(tensorTypeName(t.type))},
                         {"shape", t.shape},
                         {"offset", offset},
                         {"bytes", t.bytes.size()}});
    }
    json root;
    root["format"] = kFormatName;
    root["formatVersion"] = kFormatVersion;
    root["kind"] = description.kind;
    // The reader insists on an object, so null is stored as an empty one.
    root["hyperParameters"] = hyperParameters.is_null() ? json::object() : hyperParameters;
    root["inputs"] = json::array();
    for (const auto& f : description.inputs) root["inputs"].push_back(featureDescriptionToJson(f));
    root["outputs"] = json::array();
    for (const auto& f : description.outputs) root["outputs"].push_back(featureDescriptionToJson(f));
    root["metadata"] = description.metadata;
    // This size includes the padding after the last tensor, while the "bytes" of a table entry do
    // not. readWeights compares it with the real file size.
    root["weights"] = {{"file", kWeightFileName}, {"bytes", blob.size()}};
    root["tensors"] = table;

    {
        // The enclosing block closes the weight file before the description that refers to it is
        // written.
        std::ofstream out(directory / kWeightFileName, std::ios::binary | std::ios::trunc);
        out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
        if (!out) throw ModelError::loadFailed(directory / kWeightFileName, "cannot be written");
    }
    std::ofstream out(directory / kDescriptionFileName, std::ios::trunc);
    out << root.dump(2) << '\n';
    if (!out) throw ModelError::loadFailed(directory / kDescriptionFileName, "cannot be written");
}

}  // namespace tessarine::ml
