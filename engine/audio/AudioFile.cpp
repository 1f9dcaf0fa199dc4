#include "audio/AudioFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <string>

#include "shared/Error.h"
#include "shared/RegularFile.h"

namespace tessarine {

struct AudioFile::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file) sf_close(file);
    }
};

namespace {

/// libsndfile records the error of a failed open in one process-wide slot;
/// opening and reading that slot under one lock keeps each open's own error.
std::mutex& openMutex() {
    static std::mutex m;
    return m;
}

SystemError libraryError(SNDFILE* file) { return SystemError("libsndfile", sf_error(file), sf_strerror(file)); }

SystemError implausible(const std::string& text) { return SystemError("AudioFile", EINVAL, text); }

}  // namespace

AudioFile::AudioFile(std::unique_ptr<Handle> handle, double sampleRate, int channels, std::int64_t frames)
    : handle_(std::move(handle)), sampleRate_(sampleRate), channels_(channels), frames_(frames) {}

AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

AudioFile AudioFile::open(const std::filesystem::path& path) {
    auto handle = std::make_unique<Handle>();
    // libsndfile closes the descriptor it is given when it cannot open the file,
    // whatever it was told; so it gets a descriptor of its own, closed by it
    // (then or by sf_close), and never a second time by us.
    const int fd = openRegularFile(path);
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int dupError = errno;
    ::close(fd);
    if (own < 0) throw SystemError::fromErrno(dupError);
    SF_INFO info{};
    {
        std::lock_guard lock(openMutex());
        handle->file = sf_open_fd(own, SFM_READ, &info, SF_TRUE);
        if (!handle->file) {
            SystemError error = libraryError(nullptr);
            // libsndfile's text for a header it recognised but that gives no
            // rate or format says nothing a user can act on.
            if (error.description() == "Internal error : SF_INFO struct incomplete.") {
                error = SystemError("libsndfile", error.code(),
                                    "The file's header declares no sample rate or no sample format (libsndfile: " +
                                        error.description() + ")");
            }
            throw error;
        }
    }
    if (info.channels < 1 || info.channels > maximumChannelCount) {
        throw implausible("Unsupported channel count: " + std::to_string(info.channels) + " (1 to " +
                          std::to_string(maximumChannelCount) + " are read)");
    }
    if (info.samplerate < minimumSampleRate || info.samplerate > maximumSampleRate) {
        throw implausible("Unsupported sample rate: " + std::to_string(info.samplerate) + " Hz (" +
                          std::to_string(static_cast<int>(minimumSampleRate)) + " to " +
                          std::to_string(static_cast<int>(maximumSampleRate)) + " Hz are read)");
    }
    return AudioFile(std::move(handle), info.samplerate, info.channels, info.frames);
}

std::int64_t AudioFile::read(std::span<float> output) {
    const auto frames = static_cast<sf_count_t>(output.size() / static_cast<std::size_t>(channels_));
    if (frames == 0) return 0;
    const sf_count_t got = sf_readf_float(handle_->file, output.data(), frames);
    if (got < frames && sf_error(handle_->file) != SF_ERR_NO_ERROR) throw libraryError(handle_->file);
    const auto samples = static_cast<std::size_t>(got) * static_cast<std::size_t>(channels_);
    for (std::size_t i = 0; i < samples; ++i) {
        if (!std::isfinite(output[i])) {
            throw SystemError("AudioFile", EINVAL,
                              "The audio holds a sample that is not a finite number (NaN or infinity)");
        }
    }
    return got;
}

}  // namespace tessarine
