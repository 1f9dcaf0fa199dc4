/*
 * Converts between NumPy .npy files and MultiArray. readNpy checks the magic, version and header
 * length, lets headerValue cut three entries out of the header text and parseDescr and parseShape
 * interpret them, then carries each element through a double into an array of the requested type.
 * writeNpy goes the other way without conversion: it builds a version 1.0 header and copies the
 * elements' bytes in C order. Problems end in fail, which throws an NpyError naming the file, so
 * no partly filled array is returned.
 */
#include "NpyFile.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <vector>

#include "runtime/DataType.h"

namespace tessarine::cli {

namespace {

using ml::DataType;
using ml::MultiArray;
using ml::MultiArrayPtr;

constexpr char kMagic[6] = {'\x93', 'N', 'U', 'M', 'P', 'Y'};
// Limits the allocation for the header to 1 MiB; the four-byte length of versions 2 and 3 could
// announce almost 4 GiB.
constexpr std::size_t kMaxHeader = 1 << 20;

// Being noreturn, it lets headerValue end in a call to it without returning a value.
[[noreturn]] void fail(const std::filesystem::path& file, const std::string& problem) {
    throw NpyError(file.string() + ": " + problem);
}

/// The value of `key` in the header's Python dictionary literal, as text.
std::string headerValue(const std::string& header, const std::string& key, const std::filesystem::path& file) {
    for (const char quote : {'\'', '"'}) {
        // The quotes are part of the search text, so a key matches only as a whole quoted word.
        // Both quote styles are tried, single quotes first.
        const std::string needle = std::string(1, quote) + key + quote;
        const auto at = header.find(needle);
        if (at == std::string::npos) continue;
        auto colon = header.find(':', at + needle.size());
        if (colon == std::string::npos) break;
        std::size_t begin = colon + 1;
        while (begin < header.size() && header[begin] == ' ') ++begin;
        std::size_t end = begin;
        // A quoted value is returned without its quotes: 'descr': '<f4' gives <f4.
        if (begin < header.size() && (header[begin] == '\'' || header[begin] == '"')) {
            end = header.find(header[begin], begin + 1);
            if (end == std::string::npos) break;
            return header.substr(begin + 1, end - begin - 1);
        }
        // A tuple is returned with its parentheses, which parseShape checks. It needs its own
        // branch because the plain scan below would stop at the first comma inside it.
        if (begin < header.size() && header[begin] == '(') {
            end = header.find(')', begin);
            if (end == std::string::npos) break;
            return header.substr(begin, end - begin + 1);
        }
        while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
        // Plain values such as False run up to the next comma or closing brace, and may keep
        // trailing spaces.
        return header.substr(begin, end - begin);
    }
    fail(file, "header has no valid '" + key + "'");
}

// Reads the digits between the parentheses and treats spaces and commas alike as separators: "(2,
// 3)" gives {2, 3}, "(3,)" gives {3}, and "()" gives an empty shape, which readNpy counts as one
// element.
std::vector<std::int64_t> parseShape(const std::string& text, const std::filesystem::path& file) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') fail(file, "header has a malformed shape " + text);
    std::vector<std::int64_t> shape;
    std::size_t i = 1;
    while (i + 1 < text.size()) {
        while (i + 1 < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        if (i + 1 >= text.size()) break;
        std::size_t j = i;
        std::int64_t d = 0;
        while (j + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
            // Tested before the multiplication, so that d * 10 + 9 still fits in 64 bits.
            if (d > (std::numeric_limits<std::int64_t>::max() - 9) / 10) fail(file, "header has a dimension too large");
            d = d * 10 + (text[j] - '0');
            ++j;
        }
        // No digit was consumed, for example at a minus sign; without this check i would not
        // advance and the loop would never end.
        if (j == i) fail(file, "header has a malformed shape " + text);
        shape.push_back(d);
        i = j;
    }
    return shape;
}

struct ElementType {
    char kind = 'f';  // b bool, i signed, u unsigned, f float
    int bytes = 4;
    bool bigEndian = false;
};

// Splits a descriptor into byte order, kind and width: ">i2" becomes a big-endian signed integer
// of two bytes. Only '>' asks for byte reversal later. Structured types, whose text starts with
// '[', fail the order check.
ElementType parseDescr(const std::string& descr, const std::filesystem::path& file) {
    if (descr.size() < 3) fail(file, "unsupported element type '" + descr + "'");
    ElementType t;
    const char order = descr[0];
    if (order != '<' && order != '>' && order != '|' && order != '=') fail(file, "unsupported element type '" + descr + "'");
    t.bigEndian = order == '>';
    t.kind = descr[1];
    const std::string width = descr.substr(2);
    if (width != "1" && width != "2" && width != "4" && width != "8") fail(file, "unsupported element type '" + descr + "'");
    t.bytes = width[0] - '0';
    // The width list above suits integers; bool must also be one byte wide, and floats at least
    // two.
    const bool ok = (t.kind == 'b' && t.bytes == 1) || ((t.kind == 'i' || t.kind == 'u') && t.bytes >= 1) ||
                    (t.kind == 'f' && t.bytes >= 2);
    if (!ok) fail(file, "unsupported element type '" + descr + "' (bool, integers and floats are supported)");
    return t;
}

/// Element i of the raw data as double, or as an exact integer when `integer`.
double rawValue(const unsigned char* p, const ElementType& t) {
    unsigned char b[8];
    std::memcpy(b, p, static_cast<std::size_t>(t.bytes));
    // Works on the local copy, so the file data stays unchanged and p needs no alignment.
    if (t.bigEndian) std::reverse(b, b + t.bytes);
    switch (t.kind) {
        case 'b': return b[0] != 0 ? 1.0 : 0.0;
        case 'u': {
            std::uint64_t v = 0;
            std::memcpy(&v, b, static_cast<std::size_t>(t.bytes));
            // A double holds integers exactly up to 2^53; larger 64-bit values may be rounded.
            return static_cast<double>(v);
        }
        case 'i': {
            std::int64_t v = 0;
            std::memcpy(&v, b, static_cast<std::size_t>(t.bytes));
            // Moves the value's sign bit to bit 63 and back. For the int8 byte 0xFE, v is 254 and
            // the shift 56, which gives -2.
            const int shift = 64 - 8 * t.bytes;
            v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << shift) >> shift;  // sign extension
            return static_cast<double>(v);
        }
        default:
            if (t.bytes == 2) {
                std::uint16_t h;
                std::memcpy(&h, b, 2);
                return ml::halfToFloat(h);
            }
            if (t.bytes == 4) {
                float f;
                std::memcpy(&f, b, 4);
                return f;
            }
            double d;
            std::memcpy(&d, b, 8);
            return d;
    }
}

std::string_view descrFor(DataType type) {
    switch (type) {
        case DataType::float16: return "<f2";
        case DataType::float32: return "<f4";
        case DataType::float64: return "<f8";
        case DataType::int32: return "<i4";
    }
    return "<f4";
}

}  // namespace

MultiArrayPtr readNpy(const std::filesystem::path& file, DataType type) {
    std::ifstream in(file, std::ios::binary);
    if (!in) fail(file, "cannot be opened");
    char magic[6] = {};
    in.read(magic, 6);
    if (!in || std::memcmp(magic, kMagic, 6) != 0) fail(file, "is not a NumPy .npy file (bad magic)");
    unsigned char version[2] = {};
    in.read(reinterpret_cast<char*>(version), 2);
    if (!in || version[0] < 1 || version[0] > 3) fail(file, "has unsupported .npy format version " + std::to_string(version[0]));
    std::uint32_t headerLength = 0;
    unsigned char len[4] = {};
    // Version 1 stores the header length in two little-endian bytes, the later versions in four.
    // The bytes are combined by hand, so the host's byte order does not matter.
    if (version[0] == 1) {
        in.read(reinterpret_cast<char*>(len), 2);
        headerLength = static_cast<std::uint32_t>(len[0] | (len[1] << 8));
    } else {
        in.read(reinterpret_cast<char*>(len), 4);
        headerLength = static_cast<std::uint32_t>(len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint32_t>(len[3]) << 24));
    }
    if (!in || headerLength > kMaxHeader) fail(file, "has a truncated or oversized header");
    std::string header(headerLength, '\0');
    in.read(header.data(), static_cast<std::streamsize>(headerLength));
    if (!in) fail(file, "has a truncated header");
    const ElementType element = parseDescr(headerValue(header, "descr", file), file);
    const std::string order = headerValue(header, "fortran_order", file);
    if (order.find("True") == std::string::npos && order.find("False") == std::string::npos) fail(file, "header has a malformed fortran_order");
    const bool fortran = order.find("True") != std::string::npos;
    const std::vector<std::int64_t> shape = parseShape(headerValue(header, "shape", file), file);
    std::uint64_t count = 1;
    for (std::int64_t d : shape) {
        // Dividing first keeps the product from overflowing: count never passes 2^40, and at 8
        // bytes per element the byte count fits easily too. A zero dimension skips the division
        // and makes count 0.
        if (d != 0 && count > (std::uint64_t{1} << 40) / static_cast<std::uint64_t>(d)) fail(file, "holds too many elements");
        count *= static_cast<std::uint64_t>(d);
    }
    const bool floatTarget = type != DataType::int32;
    // Refused even when the values are whole numbers, and before the data is read.
    if (element.kind == 'f' && !floatTarget) fail(file, "holds floating-point values, the input takes int32");

    const std::uint64_t bytes = count * static_cast<std::uint64_t>(element.bytes);
    std::vector<unsigned char> data(static_cast<std::size_t>(bytes));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
    // Only too little data is an error; bytes after the announced elements are not looked at.
    if (static_cast<std::uint64_t>(in.gcount()) != bytes) {
        fail(file, "is truncated: its header announces " + std::to_string(bytes) + " bytes of data, the file has " +
                       std::to_string(in.gcount()));
    }
    MultiArrayPtr array = MultiArray::make(shape, type);
    // Fortran order: element (i0, i1, ...) is at Σ ik · Πj<k dj.
    std::vector<std::int64_t> fortranStrides(shape.size(), 1);
    // For shape (2, 3) the strides become {1, 2}: in Fortran order the first index varies fastest.
    for (std::size_t k = 1; k < shape.size(); ++k) fortranStrides[k] = fortranStrides[k - 1] * shape[k - 1];
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t source = i;
        if (fortran) {
            std::uint64_t rest = i;
            source = 0;
            // Splits the C-order index i into its coordinates, last dimension first, and adds up
            // their Fortran offsets. In shape (2, 3), i = 1 is element (0, 1): 1 % 3 = 1 times
            // stride 2 gives source 2. A zero dimension cannot reach the modulo, because count is
            // then 0.
            for (std::size_t k = shape.size(); k-- > 0;) {
                source += (rest % static_cast<std::uint64_t>(shape[k])) * static_cast<std::uint64_t>(fortranStrides[k]);
                rest /= static_cast<std::uint64_t>(shape[k]);
            }
        }
        const double v = rawValue(data.data() + source * static_cast<std::uint64_t>(element.bytes), element);
        // Float data was refused above, so v is a whole number here and only its range matters;
        // 3000000000 from a uint32 file is refused.
        if (!floatTarget && (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())) {
            fail(file, "holds " + std::to_string(static_cast<long long>(v)) + ", which does not fit int32");
        }
        array->setValue(static_cast<std::int64_t>(i), v);
    }
    return array;
}

void writeNpy(const std::filesystem::path& file, const ml::MultiArray& array) {
    // As numpy spells it: "(2, 3)", "(3,)", "()".
    std::string shape = "(";
    for (std::size_t k = 0; k < array.rank(); ++k) shape += (k > 0 ? ", " : "") + std::to_string(array.shape()[k]);
    // Python needs the comma to tell a tuple of one from a number in parentheses.
    shape += array.rank() == 1 ? ",)" : ")";
    std::string header = "{'descr': '" + std::string(descrFor(array.dataType())) + "', 'fortran_order': False, 'shape': " + shape + ", }";
    // Magic (6) + version (2) + length (2) + header + newline, padded to 64 bytes.
    const std::size_t total = (10 + header.size() + 1 + 63) / 64 * 64;
    // For a float32 array of shape (2, 3) the text has 59 characters, so total is 128 and 58
    // spaces are added. With the newline the header is 118 bytes long, the value stored in the
    // length field.
    header.append(total - 10 - header.size() - 1, ' ');
    header += '\n';
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) fail(file, "cannot be written");
    out.write(kMagic, 6);
    // Version 1.0 goes with the two-byte length written below.
    const char version[2] = {1, 0};
    out.write(version, 2);
    const auto length = static_cast<std::uint16_t>(header.size());
    const char len[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
    out.write(len, 2);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    const std::size_t size = ml::elementSize(array.dataType());
    std::vector<char> element(size);
    for (std::int64_t i = 0; i < array.count(); ++i) {
        // The array may have gaps or reordered strides, so each element's place is looked up by
        // its linear index instead of writing the buffer in one piece.
        const auto* p = static_cast<const char*>(array.dataPointer()) + array.offsetOfLinearIndex(i) * static_cast<std::int64_t>(size);
        out.write(p, static_cast<std::streamsize>(size));
    }
    if (!out) fail(file, "cannot be written");
}

}  // namespace tessarine::cli
