#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/mil/MilType.h"

namespace tessarine::ml::mil {

/// Where something stands in the program text (1-based).
struct SourceLocation {
    int line = 0;
    int column = 0;
};

/// A tensor stored in the weight file: `BLOBFILE(path = ..., offset = ...)`. The
/// offset is that of the blob's metadata record.
struct BlobReference {
    std::string path;
    std::uint64_t offset = 0;
};

/// A value written in the program text: a tensor (with its elements inline or in
/// the weight file), or a list, tuple or dictionary of values.
///
/// Inline tensor elements are kept row-major in the widest form of their family:
/// floating-point types as doubles, integers and bools as 64-bit integers, strings
/// as strings.
struct Literal {
    ValueType type;
    std::variant<std::monostate, std::vector<double>, std::vector<std::int64_t>, std::vector<std::string>> elements;
    std::optional<BlobReference> blob;
    /// list and tuple items; dictionary entries as key, value, key, value, ...
    std::vector<Literal> items;
    SourceLocation location;

    const std::vector<double>* floats() const noexcept { return std::get_if<std::vector<double>>(&elements); }
    const std::vector<std::int64_t>* integers() const noexcept {
        return std::get_if<std::vector<std::int64_t>>(&elements);
    }
    const std::vector<std::string>* strings() const noexcept {
        return std::get_if<std::vector<std::string>>(&elements);
    }
    /// The text of a string scalar, or none.
    std::optional<std::string> stringValue() const;
};

/// One entry of an argument: the name of a value in scope, or a literal.
struct Binding {
    std::string name;
    std::optional<Literal> value;
    SourceLocation location;

    bool isName() const noexcept { return !value.has_value(); }
};

/// An operation's argument: one binding, or a parenthesised list of them for
/// variadic inputs (`values = (a, b)`).
struct Argument {
    std::vector<Binding> bindings;
    bool list = false;
};

struct NamedType {
    std::string name;
    ValueType type;
    SourceLocation location;
};

struct Block;

/// `outputs = type(arguments)[attributes] blocks...;`
struct Operation {
    std::string type;
    std::vector<std::pair<std::string, Argument>> inputs;
    std::vector<NamedType> outputs;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<Block> blocks;
    SourceLocation location;

    const Argument* input(std::string_view name) const noexcept;
    const Literal* attribute(std::string_view name) const noexcept;
    /// The `name` attribute, or the first output's name.
    std::string displayName() const;
};

/// A sequence of operations with its own inputs (loop bodies) and the names it returns.
struct Block {
    std::vector<NamedType> inputs;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    SourceLocation location;
    SourceLocation outputsLocation;
};

/// `func name<opset>(inputs) [attributes] { ... } -> (outputs);`
struct Function {
    std::string name;
    std::string opset;
    std::vector<NamedType> inputs;
    std::vector<std::pair<std::string, Literal>> attributes;
    Block body;
    SourceLocation location;
};

/// A whole program: `program(version) [attributes] { functions }`.
struct Program {
    std::string version;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<Function> functions;

    const Function* function(std::string_view name) const noexcept;
};

}  // namespace tessarine::ml::mil
