#include "platform/Recorder.h"

#include <QMetaObject>
#include <cstring>
#include <optional>
#include <vector>

#include "core/RecorderError.h"
#include "platform/AudioLevel.h"
#include "platform/PulseSession.h"
#include "shared/Error.h"
#include "shared/StreamingResampler.h"

namespace vesperly {

/// One running capture: the server connection, the record stream and the
/// converter with its scratch buffers. Everything but construction and closing
/// is touched on the audio thread, with the loop locked.
struct Recorder::Capture {
    Capture(Recorder& owner, std::unique_ptr<PulseSession> pulse, tessarine::StreamingResampler converter,
            unsigned channelCount)
        : recorder(owner),
          session(std::move(pulse)),
          resampler(std::move(converter)),
          channels(channelCount),
          frameBytes(channelCount * sizeof(float)) {}

    ~Capture() {
        PulseSession::Lock lock(*session);
        closeStream();
    }

    /// Opens the record stream; throws RecorderError engineStart with the server's text.
    void open(const PulseSession::SourceInfo& source, const pa_sample_spec& format, PulseSession::Clock::time_point deadline) {
        PulseSession::Lock lock(*session);
        stream = pa_stream_new(session->context(), "Dictation", &format, &source.channelMap);
        if (!stream) throw RecorderError::engineStart(session->errorText());
        pa_stream_set_state_callback(
            stream, [](pa_stream*, void* s) { static_cast<PulseSession*>(s)->wake(); }, session.get());
        pa_stream_set_read_callback(
            stream, [](pa_stream*, std::size_t, void* c) { static_cast<Capture*>(c)->readAvailable(); }, this);

        // Without an explicit fragment size the server may hand out audio in
        // bursts of seconds; the waveform wants a level every few tens of ms.
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(
            pa_usec_to_bytes(std::chrono::microseconds(kFragment).count(), &format));
        const std::size_t fragmentFrames = attributes.fragsize / frameBytes + 1;
        mono.reserve(fragmentFrames * 2);
        converted.reserve(fragmentFrames + kBlockSamples * 2);

        if (pa_stream_connect_record(stream, source.name.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
            throw RecorderError::engineStart(session->errorText());
        const bool settled = session->waitUntil(
            [this] {
                const pa_stream_state_t state = pa_stream_get_state(stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            deadline);
        if (!settled) throw RecorderError::engineStart(session->isConnected() ? pa_strerror(PA_ERR_TIMEOUT)
                                                                              : session->errorText());
        if (pa_stream_get_state(stream) != PA_STREAM_READY) throw RecorderError::engineStart(session->errorText());
    }

    /// Loop locked: converts every fragment the server has delivered.
    void readAvailable() {
        if (!stream) return;
        while (true) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // data is null for a hole in the stream: nothing to convert.
            if (data) convert(static_cast<const std::uint8_t*>(data), bytes);
            pa_stream_drop(stream);
        }
    }

    /// Converted samples per appended block: one fragment at 16 kHz.
    static constexpr std::size_t kBlockSamples =
        static_cast<std::size_t>(kTargetRate) * std::chrono::milliseconds(kFragment).count() / 1000;

    /// Loop locked: no callbacks reach this capture afterwards.
    void closeStream() {
        if (!stream) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }

    void convert(const std::uint8_t* data, std::size_t bytes) {
        mono.clear();
        std::size_t offset = 0;
        // Fragments hold whole frames; a split frame is still put back together.
        if (!partialFrame.empty()) {
            offset = std::min(frameBytes - partialFrame.size(), bytes);
            partialFrame.insert(partialFrame.end(), data, data + offset);
            if (partialFrame.size() == frameBytes) {
                addFrame(partialFrame.data());
                partialFrame.clear();
            }
        }
        const std::size_t frames = (bytes - offset) / frameBytes;
        for (std::size_t i = 0; i < frames; ++i) addFrame(data + offset + i * frameBytes);
        offset += frames * frameBytes;
        partialFrame.insert(partialFrame.end(), data + offset, data + bytes);

        const std::size_t before = converted.size();
        try {
            resampler.process(mono, converted);
        } catch (const tessarine::Error&) {
            // A block the converter rejects is dropped; the next one starts afresh.
            converted.resize(before);
            resampler.reset();
            return;
        }
        // The server may split a fragment into small pieces; the level of a
        // handful of samples says little, so blocks are gathered to one fragment.
        if (converted.size() >= kBlockSamples) {
            recorder.append(converted);
            converted.clear();
        }
    }

    void addFrame(const std::uint8_t* frame) {
        float sum = 0;
        for (unsigned c = 0; c < channels; ++c) {
            float sample;
            std::memcpy(&sample, frame + c * sizeof(float), sizeof(float));
            sum += sample;
        }
        mono.push_back(sum / static_cast<float>(channels));
    }

    Recorder& recorder;
    std::unique_ptr<PulseSession> session;  // first member: destroyed last
    pa_stream* stream = nullptr;
    tessarine::StreamingResampler resampler;
    unsigned channels;
    std::size_t frameBytes;
    std::vector<float> mono;
    std::vector<float> converted;
    std::vector<std::uint8_t> partialFrame;
};

Recorder::Recorder() = default;

Recorder::~Recorder() { stop(); }

void Recorder::start() {
    if (capture_) return;
    const auto deadline = PulseSession::Clock::now() + kServerTimeout;

    std::unique_ptr<PulseSession> session;
    std::optional<PulseSession::SourceInfo> source;
    try {
        session = std::make_unique<PulseSession>("Vesperly", deadline);
        source = session->defaultSource(deadline);
    } catch (const tessarine::Error& error) {
        throw RecorderError::engineStart(error.description());
    }
    if (!source) throw RecorderError::engineStart(pa_strerror(PA_ERR_NOENTITY));

    // The source's own rate and channels; only the sample type is converted by
    // the server, to float.
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, source->sampleFormat.rate, source->sampleFormat.channels};
    if (!pa_sample_spec_valid(&format)) throw RecorderError::converterSetup();
    std::optional<tessarine::StreamingResampler> resampler;
    try {
        resampler.emplace(format.rate, kTargetRate, 1);
    } catch (const tessarine::Error&) {
        throw RecorderError::converterSetup();
    }

    auto capture = std::make_unique<Capture>(*this, std::move(session), std::move(*resampler), format.channels);
    {
        const std::lock_guard lock(bufferLock_);
        buffer_.clear();  // keeps the capacity for the next recording
    }
    capture->open(*source, format, deadline);
    capture_ = std::move(capture);
}

tessarine::SampleBuffer Recorder::stop() {
    if (!capture_) return {};
    const std::unique_ptr<Capture> capture = std::move(capture_);
    {
        PulseSession::Lock lock(*capture->session);
        capture->readAvailable();
        capture->closeStream();
    }
    // The last gathered samples and what the converter holds back belong to
    // the recording.
    std::vector<float> tail = std::move(capture->converted);
    const std::size_t gathered = tail.size();
    try {
        capture->resampler.flush(tail);
    } catch (const tessarine::Error&) {
        tail.resize(gathered);
    }
    const std::lock_guard lock(bufferLock_);
    buffer_.insert(buffer_.end(), tail.begin(), tail.end());
    return buffer_;
}

void Recorder::setOnLevel(LevelHandler handler) {
    hasLevelHandler_ = static_cast<bool>(handler);
    onLevel_ = std::move(handler);
}

void Recorder::append(std::span<const float> samples) {
    {
        const std::lock_guard lock(bufferLock_);
        buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    }
    if (!hasLevelHandler_) return;
    const float level = audioLevel(samples);
    QMetaObject::invokeMethod(
        &levelReceiver_,
        [this, level] {
            if (onLevel_) onLevel_(level);
        },
        Qt::QueuedConnection);
}

}  // namespace vesperly
