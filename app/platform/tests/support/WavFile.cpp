/*
 * Writes the tone in one forward pass: the sizes are worked out first, so the header goes out
 * complete, and the samples follow frame by frame. Numbers wider than a byte go through one helper
 * that writes the lowest byte first, as WAV requires.
 */
#include "WavFile.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace vesperly::testsupport {

namespace {

void put(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

void writeSineWav(const std::filesystem::path& file, unsigned rate, unsigned channels, double seconds,
                  double frequency, double amplitude) {
    const auto frames = static_cast<std::uint32_t>(std::lround(rate * seconds));
    // Two bytes per sample: 16000 Hz, one channel and 1 second give 32000 bytes.
    const std::uint32_t dataBytes = frames * channels * 2;
    std::ofstream out(file, std::ios::binary);
    out.write("RIFF", 4);
    // 36 counts the header bytes after this field: 4 for "WAVE", 24 for the format chunk and 8 for
    // the data chunk's own header.
    put(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    put(out, 1, 2);  // PCM
    put(out, channels, 2);
    put(out, rate, 4);
    put(out, rate * channels * 2, 4);
    put(out, channels * 2, 2);
    put(out, 16, 2);
    out.write("data", 4);
    put(out, dataBytes, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double value = amplitude * std::sin(2 * std::numbers::pi * frequency * i / rate);
        const auto sample = static_cast<std::int16_t>(std::lround(value * 32767));
        for (unsigned c = 0; c < channels; ++c) put(out, static_cast<std::uint16_t>(sample), 2);
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace vesperly::testsupport
