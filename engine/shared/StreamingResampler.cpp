#include "shared/StreamingResampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "shared/Error.h"

namespace tessarine {

struct StreamingResampler::Soxr {
    soxr_t handle = nullptr;
    ~Soxr() {
        if (handle) soxr_delete(handle);
    }
};

namespace {

[[noreturn]] void fail(soxr_error_t error) { throw SystemError("libsoxr", 0, error ? error : "soxr failure"); }

/// Frames to offer soxr's output per call: what the block's rate ratio gives,
/// plus room for what the filter may release on top.
std::size_t outputChunkFrames(std::size_t inputFrames, double ratio) {
    return static_cast<std::size_t>(std::ceil(static_cast<double>(inputFrames) * ratio)) + 256;
}

}  // namespace

StreamingResampler::StreamingResampler(double inputRate, double outputRate, unsigned channels)
    : inputRate_(inputRate), outputRate_(outputRate), channels_(channels), soxr_(std::make_unique<Soxr>()) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_->handle = soxr_create(inputRate, outputRate, channels, &error, &io, &quality, &runtime);
    if (error || !soxr_->handle) fail(error);
}

StreamingResampler::~StreamingResampler() = default;
StreamingResampler::StreamingResampler(StreamingResampler&&) noexcept = default;
StreamingResampler& StreamingResampler::operator=(StreamingResampler&&) noexcept = default;

void StreamingResampler::process(std::span<const float> input, std::vector<float>& output) {
    if (input.size() % channels_ != 0) {
        throw std::invalid_argument("StreamingResampler::process: " + std::to_string(input.size()) +
                                    " samples are not whole frames of " + std::to_string(channels_) + " channels");
    }
    std::size_t frames = input.size() / channels_;
    const float* in = input.data();
    const double ratio = outputRate_ / inputRate_;
    // soxr takes in what it can and releases what the output has room for; keep
    // offering room until the whole block is consumed and nothing more comes out.
    while (true) {
        const std::size_t offered = outputChunkFrames(frames, ratio);
        const std::size_t start = output.size();
        output.resize(start + offered * channels_);
        std::size_t consumed = 0;
        std::size_t produced = 0;
        const soxr_error_t error =
            soxr_process(soxr_->handle, in, frames, &consumed, output.data() + start, offered, &produced);
        output.resize(start + produced * channels_);
        if (error) fail(error);
        in += consumed * channels_;
        frames -= consumed;
        if (frames == 0 && produced < offered) return;
        // The output had room, so a call that neither takes input nor gives
        // output would repeat forever; dropping the rest silently would lose audio.
        if (consumed == 0 && produced == 0) {
            if (frames == 0) return;
            throw SystemError("libsoxr", 0, "the converter took no more input (" + std::to_string(frames) +
                                                " frames left)");
        }
    }
}

void StreamingResampler::flush(std::vector<float>& output) {
    constexpr std::size_t kChunk = 4096;
    while (true) {
        const std::size_t start = output.size();
        output.resize(start + kChunk * channels_);
        std::size_t produced = 0;
        const soxr_error_t error = soxr_process(soxr_->handle, nullptr, 0, nullptr, output.data() + start, kChunk,
                                                &produced);
        output.resize(start + produced * channels_);
        if (error) fail(error);
        if (produced == 0) break;
    }
    reset();
}

void StreamingResampler::reset() {
    if (const soxr_error_t error = soxr_clear(soxr_->handle)) fail(error);
}

}  // namespace tessarine
