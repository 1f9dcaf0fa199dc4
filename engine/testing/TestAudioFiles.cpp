/*
 * Writes float samples to an audio file in one pass: map the type to a libsndfile format, open,
 * tune lossy encoders, write whole frames, close, then report a short write.
 */
#include "testing/TestAudioFiles.h"

#include <sndfile.h>

#include <stdexcept>
#include <string>

namespace tessarine::testing {

namespace {

int formatOf(AudioFileType type) {
    switch (type) {
        case AudioFileType::wav16: return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        case AudioFileType::wavFloat: return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        case AudioFileType::flac: return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        case AudioFileType::oggVorbis: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        case AudioFileType::oggOpus: return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    }
    // Reached only by a value outside the enumerators, which is written as 16-bit WAV.
    return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
}

}  // namespace

void writeAudioFile(const std::filesystem::path& path, std::span<const float> interleavedSamples, int sampleRate,
                    int channels, AudioFileType type) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = formatOf(type);
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // No handle exists after a failed open, so the error text is asked for with a null one.
    if (!file) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    if (type == AudioFileType::oggVorbis || type == AudioFileType::oggOpus) {
        // Near-transparent quality keeps each frame's level within the codes' tolerance.
        double quality = 0.9;
        // Must come before the first samples are written, when the encoder takes its settings.
        sf_command(file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    // Integer division drops an incomplete last frame: 7 samples on 2 channels give 3 frames.
    const auto frames = static_cast<sf_count_t>(interleavedSamples.size() / static_cast<std::size_t>(channels));
    const sf_count_t written = sf_writef_float(file, interleavedSamples.data(), frames);
    // Copied now because closing frees the handle.
    const std::string error = sf_strerror(file);
    sf_close(file);
    if (written != frames) throw std::runtime_error("cannot write " + path.string() + ": " + error);
}

}  // namespace tessarine::testing
