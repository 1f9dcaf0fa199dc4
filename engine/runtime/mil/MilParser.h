#pragma once

#include <string_view>

#include "runtime/mil/MilLexer.h"
#include "runtime/mil/MilProgram.h"

namespace tessarine::ml::mil {

/// Parses the text of an ML program (`model.mil`):
///
///     program(1.0)
///     [buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"k", "v"}})]
///     {
///         func main<ios17>(tensor<fp32, [1, ?]> x) {
///             tensor<fp32, [1, ?]> y = relu(x = x)[name = string("y")];
///         } -> (y);
///     }
///
/// Values in either string style (`tensor<string, []>("x")` or `string("x")`),
/// scalars, nested tensor literals, lists, tuples, dictionaries and
/// `BLOBFILE(path = ..., offset = ...)`; several functions; operations with
/// several outputs (`a, b = split(...)` or `(a, b) = split(...)`), variadic
/// arguments (`values = (a, b)`) and nested blocks (`{ ... } -> (x)`, with block
/// inputs in parentheses before the brace).
///
/// Only the syntax is checked here: names, types and operations are resolved when
/// the program is loaded. Anything malformed throws MilSyntaxError with the line,
/// column and offending token; the parser never reads outside the text and
/// bounds its nesting depth, so hostile input cannot crash it.
///
/// Thread safety: a pure function.
Program parseProgram(std::string_view text);

}  // namespace tessarine::ml::mil
