#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "runtime/MultiArray.h"

namespace tessarine::cli {

/// A `.npy` file that cannot be read: the message names the file and the problem.
class NpyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Reads a NumPy `.npy` file (format versions 1 to 3; little- or big-endian
/// bool, signed and unsigned integers of 8 to 64 bits, float16/32/64; C or
/// Fortran order) as an array of `type`. Integers and bools convert to any
/// type; floats only to float types (an int32 input refuses float data). Throws
/// NpyError for a malformed file, an unsupported element type or a value that
/// does not fit.
ml::MultiArrayPtr readNpy(const std::filesystem::path& file, ml::DataType type);

/// Writes `array` (any strides) as a C-order `.npy` file of its element type.
/// Throws NpyError when the file cannot be written.
void writeNpy(const std::filesystem::path& file, const ml::MultiArray& array);

}  // namespace tessarine::cli
