/*
 * One table links element types to their text names and bit widths, and the name and width lookups
 * search it in both directions. The classification functions use switches over the enum instead,
 * so a new element type has to be considered in both places. The ValueType methods work on the
 * dimension list, where a negative size stands for unknown, and toString recurses through element
 * types to print nested lists, tuples and dictionaries.
 */
#include "runtime/mil/MilType.h"

#include <array>
#include <limits>

namespace tessarine::ml::mil {

namespace {

struct DTypeInfo {
    DType type;
    std::string_view name;
    int bits;
};

// The array size must equal the number of rows, since a surplus entry would be zero-filled and
// read as boolean with an empty name. An enumerator without a row prints as "unknown" and has 0
// bits.
constexpr std::array<DTypeInfo, 22> kDTypes = {{
    {DType::boolean, "bool", 8},    {DType::string, "string", 0},  {DType::fp16, "fp16", 16},
    {DType::fp32, "fp32", 32},      {DType::fp64, "fp64", 64},     {DType::bf16, "bf16", 16},
    {DType::fp8e4m3fn, "fp8e4m3fn", 8}, {DType::fp8e5m2, "fp8e5m2", 8}, {DType::int4, "int4", 4},
    {DType::int8, "int8", 8},       {DType::int16, "int16", 16},   {DType::int32, "int32", 32},
    {DType::int64, "int64", 64},    {DType::uint1, "uint1", 1},    {DType::uint2, "uint2", 2},
    {DType::uint3, "uint3", 3},     {DType::uint4, "uint4", 4},    {DType::uint6, "uint6", 6},
    {DType::uint8, "uint8", 8},     {DType::uint16, "uint16", 16}, {DType::uint32, "uint32", 32},
    {DType::uint64, "uint64", 64},
}};

}  // namespace

std::string_view dtypeName(DType type) noexcept {
    for (const DTypeInfo& info : kDTypes) {
        if (info.type == type) return info.name;
    }
    return "unknown";
}

std::optional<DType> dtypeFromName(std::string_view name) noexcept {
    for (const DTypeInfo& info : kDTypes) {
        if (info.name == name) return info.type;
    }
    return std::nullopt;
}

int dtypeBits(DType type) noexcept {
    for (const DTypeInfo& info : kDTypes) {
        if (info.type == type) return info.bits;
    }
    return 0;
}

bool isFloat(DType type) noexcept {
    switch (type) {
        case DType::fp16:
        case DType::fp32:
        case DType::fp64:
        case DType::bf16:
        case DType::fp8e4m3fn:
        case DType::fp8e5m2: return true;
        default: return false;
    }
}

// Defined by exclusion, so a new enumerator counts as an integer until isFloat or this line rules
// it out.
bool isInteger(DType type) noexcept { return !isFloat(type) && type != DType::boolean && type != DType::string; }

bool isSignedInteger(DType type) noexcept {
    switch (type) {
        case DType::int4:
        case DType::int8:
        case DType::int16:
        case DType::int32:
        case DType::int64: return true;
        default: return false;
    }
}

ValueType ValueType::tensor(DType dtype, std::vector<Dim> dims) {
    ValueType t;
    t.kind = Kind::tensor;
    t.dtype = dtype;
    t.dims = std::move(dims);
    return t;
}

bool ValueType::isStatic() const noexcept {
    for (const Dim& d : dims) {
        if (!d.known()) return false;
    }
    return true;
}

std::int64_t ValueType::elementCount() const noexcept {
    std::int64_t n = 1;
    for (const Dim& d : dims) {
        if (!d.known()) return -1;
        // Tests for overflow before multiplying, because signed overflow is undefined. For sizes
        // 2^32 and 2^31, n is 2^32 while max / 2^31 is 2^32 - 1, so the result is -1. A zero size
        // skips the test, which would otherwise divide by zero.
        if (d.size != 0 && n > std::numeric_limits<std::int64_t>::max() / d.size) return -1;
        n *= d.size;
    }
    return n;
}

std::vector<std::int64_t> ValueType::shape() const {
    std::vector<std::int64_t> s;
    s.reserve(dims.size());
    for (const Dim& d : dims) s.push_back(d.size);
    return s;
}

// A scalar prints with empty brackets, as in "tensor<int32, []>". An unknown dimension prints its
// symbol when it has one: sizes 1 and unknown with symbol "n" give "[1, n]".
std::string ValueType::toString() const {
    auto dim = [](const Dim& d) {
        if (d.known()) return std::to_string(d.size);
        return d.symbol.empty() ? std::string("?") : d.symbol;
    };
    switch (kind) {
        case Kind::tensor: {
            std::string s = "tensor<" + std::string(dtypeName(dtype)) + ", [";
            for (std::size_t i = 0; i < dims.size(); ++i) s += (i > 0 ? ", " : "") + dim(dims[i]);
            return s + "]>";
        }
        case Kind::list: return "list<" + (elements.empty() ? std::string("?") : elements[0].toString()) + ", " + dim(length) + ">";
        case Kind::tuple: {
            std::string s = "tuple<";
            for (std::size_t i = 0; i < elements.size(); ++i) s += (i > 0 ? ", " : "") + elements[i].toString();
            return s + ">";
        }
        case Kind::dict:
            // Key and value types are printed only when exactly two elements are present, which
            // keeps both index accesses in range.
            return "dict<" + (elements.size() == 2 ? elements[0].toString() + ", " + elements[1].toString() : std::string("?")) + ">";
        case Kind::state: return "state<" + (elements.empty() ? std::string("?") : elements[0].toString()) + ">";
    }
    // Reached only when `kind` holds a value outside the enum.
    return "?";
}

}  // namespace tessarine::ml::mil
