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

namespace {

RecorderError engineStartError(int code) {
    return RecorderError::engineStart(pa_strerror(code), plainAudioServerReason(code));
}

RecorderError converterError() {
    return RecorderError::converterSetup("the microphone's sample format cannot be converted for recognition");
}

}  // namespace

/// One capture, from start() until stop() or its failure: it waits for the
/// connection and the default source, opens the record stream and converts what
/// arrives. Created and destroyed on the GUI thread; everything else runs with
/// the loop locked, mostly on the session's thread.
struct Recorder::Capture {
    enum class State { waiting, opening, capturing, ended };

    Capture(Recorder& owner, PulseSession& pulse, std::uint64_t captureId)
        : recorder(owner), session(pulse), id(captureId) {}

    ~Capture() {
        PulseSession::Lock lock(session);
        close();
    }

    /// Loop locked: waits for the server (connecting now if need be) and opens
    /// the stream once it knows the default source.
    void begin() {
        // Without a connection, ensureConnected() starts the attempt that counts.
        firstAttempt = session.snapshot().attempt + (session.context() ? 0 : 1);
        listener = session.addListener([this] { advance(); });
        deadline = session.startTimer(kServerTimeout, [this] {
            deadline = nullptr;
            timedOut();
        });
        session.ensureConnected();
        advance();
    }

    /// Loop locked: one step on from what the session knows now.
    void advance() {
        if (state != State::waiting) return;
        const PulseSession::Snapshot known = session.snapshot();
        using Connection = PulseSession::Snapshot::Connection;
        if (known.connection == Connection::failed) {
            // Only an attempt made since start() counts: an old failure is what
            // the reconnection is trying to get past.
            if (known.attempt >= firstAttempt) fail(engineStartError(known.error));
            return;
        }
        if (known.connection != Connection::ready || !known.sourceKnown) return;
        if (!known.defaultSource) {
            fail(engineStartError(PA_ERR_NOENTITY));
            return;
        }
        open(*known.defaultSource);
    }

    void open(const PulseSession::SourceInfo& source) {
        // The source's own rate and channels; only the sample type is
        // converted by the server, to float.
        const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, source.sampleFormat.rate, source.sampleFormat.channels};
        if (!pa_sample_spec_valid(&format)) {
            fail(converterError());
            return;
        }
        try {
            resampler.emplace(format.rate, kTargetRate, 1);
        } catch (const tessarine::Error&) {
            fail(converterError());
            return;
        }
        channels = format.channels;
        frameBytes = channels * sizeof(float);

        stream = pa_stream_new(session.context(), "Dictation", &format, &source.channelMap);
        if (!stream) {
            fail(engineStartError(pa_context_errno(session.context())));
            return;
        }
        pa_stream_set_state_callback(
            stream, [](pa_stream*, void* c) { static_cast<Capture*>(c)->onStreamState(); }, this);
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

        state = State::opening;
        if (pa_stream_connect_record(stream, source.name.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
            fail(engineStartError(pa_context_errno(session.context())));
    }

    void onStreamState() {
        const pa_stream_state_t streamState = pa_stream_get_state(stream);
        if (streamState == PA_STREAM_READY && state == State::opening) {
            state = State::capturing;
            session.cancelTimer(deadline);
            deadline = nullptr;
        } else if (!PA_STREAM_IS_GOOD(streamState)) {
            if (state == State::opening) {
                const int code = pa_context_errno(pa_stream_get_context(stream));
                fail(engineStartError(code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code));
            } else {
                // The server went away mid-recording: what came so far stays.
                state = State::ended;
            }
        }
    }

    void timedOut() {
        if (state != State::waiting && state != State::opening) return;
        const PulseSession::Snapshot known = session.snapshot();
        if (known.connection == PulseSession::Snapshot::Connection::failed && known.error != PA_OK) {
            fail(engineStartError(known.error));
            return;
        }
        // Connected (or connecting) and still nothing: the server is stuck.
        session.markNotAnswering();
        fail(engineStartError(PA_ERR_TIMEOUT));
    }

    /// Ends the capture and tells the recorder on the GUI thread.
    void fail(const RecorderError& error) {
        state = State::ended;
        close();
        QMetaObject::invokeMethod(
            &recorder.receiver_,
            [recorder = &recorder, id = id, failure = std::make_exception_ptr(error)] {
                recorder->captureFailed(id, failure);
            },
            Qt::QueuedConnection);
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
    void close() {
        if (listener) {
            session.removeListener(*listener);
            listener.reset();
        }
        session.cancelTimer(deadline);
        deadline = nullptr;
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
            resampler->process(mono, converted);
        } catch (const tessarine::Error&) {
            // A block the converter rejects is dropped; the next one starts afresh.
            converted.resize(before);
            resampler->reset();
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
    PulseSession& session;
    const std::uint64_t id;
    std::atomic<State> state{State::waiting};
    std::optional<int> listener;
    PulseSession::Timer* deadline = nullptr;
    std::uint64_t firstAttempt = 0;
    pa_stream* stream = nullptr;
    std::optional<tessarine::StreamingResampler> resampler;
    unsigned channels = 1;
    std::size_t frameBytes = sizeof(float);
    std::vector<float> mono;
    std::vector<float> converted;
    std::vector<std::uint8_t> partialFrame;
};

Recorder::Recorder() : Recorder(std::make_shared<PulseSession>("Vesperly")) {}

Recorder::Recorder(std::shared_ptr<PulseSession> session) : session_(std::move(session)) {}

Recorder::~Recorder() { stop(); }

bool Recorder::isCapturing() const noexcept { return capture_ && capture_->state == Capture::State::capturing; }

void Recorder::start() {
    if (capture_) return;
    {
        const std::lock_guard lock(bufferLock_);
        buffer_.clear();  // keeps the capacity for the next recording
    }
    capture_ = std::make_unique<Capture>(*this, *session_, nextCaptureId_++);
    PulseSession::Lock lock(*session_);
    capture_->begin();
}

tessarine::SampleBuffer Recorder::stop() {
    if (!capture_) return {};
    const std::unique_ptr<Capture> capture = std::move(capture_);
    {
        PulseSession::Lock lock(*session_);
        capture->readAvailable();
        capture->close();
    }
    // The last gathered samples and what the converter holds back belong to
    // the recording.
    std::vector<float> tail = std::move(capture->converted);
    const std::size_t gathered = tail.size();
    if (capture->resampler) {
        try {
            capture->resampler->flush(tail);
        } catch (const tessarine::Error&) {
            tail.resize(gathered);
        }
    }
    const std::lock_guard lock(bufferLock_);
    buffer_.insert(buffer_.end(), tail.begin(), tail.end());
    return buffer_;
}

void Recorder::setOnLevel(LevelHandler handler) {
    hasLevelHandler_ = static_cast<bool>(handler);
    onLevel_ = std::move(handler);
}

void Recorder::setOnSamples(SamplesHandler handler) {
    {
        const std::lock_guard lock(bufferLock_);
        onSamples_.swap(handler);
    }
    // The previous handler goes here, outside the lock: what it holds may take a
    // while to let go.
}

void Recorder::setOnFailure(FailureHandler handler) { onFailure_ = std::move(handler); }

void Recorder::captureFailed(std::uint64_t id, const std::exception_ptr& failure) {
    // A capture that stop() ended first, or an older one, has nobody to tell.
    if (!capture_ || capture_->id != id) return;
    capture_.reset();
    if (onFailure_) onFailure_(failure);
}

void Recorder::append(std::span<const float> samples) {
    {
        const std::lock_guard lock(bufferLock_);
        buffer_.insert(buffer_.end(), samples.begin(), samples.end());
        if (onSamples_) onSamples_(samples);
    }
    if (!hasLevelHandler_) return;
    const float level = audioLevel(samples);
    QMetaObject::invokeMethod(
        &receiver_,
        [this, level] {
            if (onLevel_) onLevel_(level);
        },
        Qt::QueuedConnection);
}

}  // namespace vesperly
