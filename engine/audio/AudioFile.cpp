#include "audio/AudioFile.h"

#include <sndfile.h>

#include "shared/Error.h"

namespace tessarine {

struct AudioFile::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file) sf_close(file);
    }
};

namespace {

SystemError libraryError(SNDFILE* file) { return SystemError("libsndfile", sf_error(file), sf_strerror(file)); }

}  // namespace

AudioFile::AudioFile(std::unique_ptr<Handle> handle, double sampleRate, int channels, std::int64_t frames)
    : handle_(std::move(handle)), sampleRate_(sampleRate), channels_(channels), frames_(frames) {}

AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

AudioFile AudioFile::open(const std::filesystem::path& path) {
    SF_INFO info{};
    auto handle = std::make_unique<Handle>();
    handle->file = sf_open(path.c_str(), SFM_READ, &info);
    if (!handle->file) throw libraryError(nullptr);
    // A header with no channels or no rate cannot be read as audio; libsndfile
    // normally refuses such files itself.
    if (info.channels < 1 || info.samplerate < 1) {
        throw SystemError("libsndfile", SF_ERR_MALFORMED_FILE, sf_error_number(SF_ERR_MALFORMED_FILE));
    }
    return AudioFile(std::move(handle), info.samplerate, info.channels, info.frames);
}

std::int64_t AudioFile::read(std::span<float> output) {
    const auto frames = static_cast<sf_count_t>(output.size() / static_cast<std::size_t>(channels_));
    if (frames == 0) return 0;
    const sf_count_t got = sf_readf_float(handle_->file, output.data(), frames);
    if (got < frames && sf_error(handle_->file) != SF_ERR_NO_ERROR) throw libraryError(handle_->file);
    return got;
}

}  // namespace tessarine
