#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "asr/AsrManager.h"
#include "audio/VoiceActivityDetector.h"
#include "core/TranscriberInterface.h"
#include "shared/ThreadPool.h"

namespace vesperly {

/// The application's transcriber over the speech engine: model version v3 with
/// the 8-bit encoder from the default models folder, the engine's default
/// configuration, a fresh two-layer decoder state per recording, no language
/// hint.
///
/// Thread-safety: every operation runs on the transcriber's own worker thread,
/// one at a time in the order called (a transcribe() issued while prepare() is
/// under way waits for it), while the caller blocks; so engine calls never run
/// on the caller's thread (the GUI thread included) and never two at once.
/// Callable from any thread except from within its own progress handler.
/// startSession() is the exception: it never waits for the worker thread (it
/// reads the prepared models under a lock of its own), and its sessions
/// recognise on background threads of their own (DictationStream).
class Transcriber final : public TranscriberInterface {
public:
    /// Checks recordings for speech with `voiceActivity`; nullopt passes every
    /// recording to recognition whole.
    explicit Transcriber(std::optional<tessarine::VoiceActivityDetector> voiceActivity = tessarine::VoiceActivityDetector());
    ~Transcriber() override;

    /// Logs "Corvel: downloadAndLoad starting", downloads what is missing, loads
    /// the set, readies a new recognition manager and logs "Corvel: ready". On
    /// failure the previous manager (if any) stays.
    void prepare(const tessarine::DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) override;

    /// Trims the silence before and after the speech (voice-activity check) and
    /// logs what it kept; a recording without speech is not recognised.
    /// Without a voice-activity check the recording goes to recognition whole. Then logs
    /// "Transcribe: <n> samples (<s.ss>s)" (the trimmed audio), recognises it and
    /// logs "Transcribe result: <n> chars" (user-perceived characters); returns
    /// the text unchanged. TranscriberError::notReady, without logging, before a
    /// successful prepare().
    TranscriptionResult transcribe(const tessarine::SampleBuffer& samples, std::stop_token stop) override;

    /// A session over a DictationStream with the prepared models and this
    /// transcriber's voice-activity check: the silence before the speech is
    /// dropped and long recordings are recognised window by window while they
    /// are made.
    std::shared_ptr<TranscriptionSession> startSession() override;

    /// As transcribe(), the voice-activity check and recognition taking what
    /// the session found and decoded while recording.
    TranscriptionResult finishSession(TranscriptionSession& session, const tessarine::SampleBuffer& samples,
                                      std::stop_token stop) override;

private:
    template <class Result, class Body> Result runSerially(Body&& body);

    using SpeechFinder = std::function<std::optional<tessarine::SampleRange>()>;
    using Recognition = std::function<tessarine::ASRResult(std::span<const float> speech, tessarine::TdtDecoderState&)>;
    /// The body of both transcriptions, on the worker thread: finds the speech,
    /// logs, recognises it.
    TranscriptionResult recognise(const tessarine::SampleBuffer& samples, const SpeechFinder& findSpeech,
                                  const Recognition& recognition);

    /// What a session needs of a successful prepare(); guarded by sessionMutex_.
    struct PreparedModels {
        tessarine::ASRConfig config;
        tessarine::AsrModels models;
    };
    std::mutex sessionMutex_;
    std::optional<PreparedModels> prepared_;

    /// Touched only on the worker thread.
    std::unique_ptr<tessarine::AsrManager> manager_;
    const std::optional<tessarine::VoiceActivityDetector> voiceActivity_;
    /// One thread: the serial executor. Declared last, so it finishes its work
    /// before the manager goes.
    tessarine::ThreadPool executor_{1};
};

}  // namespace vesperly
