#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace tessarine {

/// Token id -> subword piece. Word-initial pieces start with U+2581 ("▁"); the
/// blank id has no entry. Pieces are stored exactly as the vocabulary file gives them.
using Vocabulary = std::unordered_map<int, std::string>;

/// A batch of 16 kHz mono 32-bit float samples, nominally within -1...1.
using SampleBuffer = std::vector<float>;

}  // namespace tessarine
