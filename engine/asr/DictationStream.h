#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "asr/AsrTypes.h"
#include "asr/Language.h"
#include "asr/chunking/ChunkStream.h"
#include "audio/SpeechStart.h"
#include "audio/VoiceActivityDetector.h"
#include "shared/ThreadPool.h"
#include "store/AsrModels.h"

namespace tessarine {

class AsrManager;
struct TdtDecoderState;

/// A dictation recognised while it is being recorded. The recording's samples
/// go in as the microphone delivers them; the silence before the speech is
/// dropped as soon as the speech's start is known (SpeechStartTracker), and
/// from there on the audio feeds a ChunkStream, which decodes every complete
/// long-audio chunk in the background. When the recording ends, speechIn()
/// finds the stretch to recognise (speechBounds, so the silence after the
/// speech is dropped too) and recognise() gives its text, with only what the
/// background has not done left to do: the same result as recognising that
/// stretch of the whole recording afterwards.
///
/// Thread safety: append() is called from one thread at a time (the capture
/// thread) and only copies: the voice-activity checks run on the stream's own
/// background thread, the decoding on the chunk stream's. cancel() may be
/// called from any thread at any time; speechIn() and then recognise() once
/// each, from one thread, possibly while append() still runs elsewhere. The
/// destructor cancels and waits for the background work to reach its next
/// cancellation check.
class DictationStream {
public:
    /// Recognises as a manager with `config` and `models` would; without
    /// `voiceActivity` the whole recording is recognised.
    DictationStream(ASRConfig config, AsrModels models, std::optional<VoiceActivityDetector> voiceActivity,
                    std::optional<Language> language = std::nullopt);
    ~DictationStream();
    DictationStream(const DictationStream&) = delete;
    DictationStream& operator=(const DictationStream&) = delete;

    /// Adds the samples (16 kHz mono) that follow those appended before.
    /// Ignored once the stream is cancelled or speechIn() was called.
    void append(std::span<const float> samples);

    /// Stops all background work; returns at once.
    void cancel();

    /// Ends the feeding and returns the stretch of `recording` (the whole
    /// recording) to recognise, as speechBounds() gives it, or nullopt when it
    /// holds no speech; without a voice-activity check, all of it. Uses the
    /// start found while recording when `recording` begins with the samples
    /// appended.
    std::optional<SampleRange> speechIn(std::span<const float> recording);

    /// What manager.transcribe(speech, decoderState, language, stop) gives,
    /// `speech` being the stretch of the recording speechIn() returned; the
    /// chunks decoded in the background from the same samples are taken
    /// (ChunkStream::finish).
    ASRResult recognise(AsrManager& manager, std::span<const float> speech, TdtDecoderState& decoderState,
                        std::stop_token stop = {});

    /// Samples of the recording dropped before the speech so far (nullopt while
    /// the speech's start is not known).
    std::optional<std::size_t> speechStart() const;

    /// The background chunk decoding (for diagnostics and tests).
    const ChunkStream& chunks() const noexcept { return chunks_; }

private:
    /// Background thread: the voice-activity checks due on the recording so far.
    void checkForSpeech();

    const std::optional<VoiceActivityDetector> voiceActivity_;
    ChunkStream chunks_;

    mutable std::mutex mutex_;
    std::vector<float> recording_;
    std::optional<SpeechStartTracker> tracker_;
    /// Copies of the tracker's answers, for readers outside the background thread.
    std::optional<std::size_t> speechStart_;
    std::size_t nextCheck_ = 0;
    bool checkPending_ = false;
    bool ended_ = false;
    bool cancelled_ = false;

    /// One thread, declared last: it finishes before the rest goes.
    ThreadPool background_{1};
};

}  // namespace tessarine
