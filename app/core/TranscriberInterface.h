#pragma once

#include <QString>
#include <memory>
#include <span>
#include <stop_token>

#include "asr/Vocabulary.h"
#include "store/DownloadProgress.h"

namespace vesperly {

/// What recognition made of one recording.
struct TranscriptionResult {
    /// The recognised text, possibly empty and with surrounding white space.
    QString text;
    /// False when the recording held no speech, so nothing was recognised.
    bool speechDetected = true;

    TranscriptionResult(QString recognised = {}) : text(std::move(recognised)) {}  // implicit: a text alone is a result
    static TranscriptionResult noSpeech() {
        TranscriptionResult result;
        result.speechDetected = false;
        return result;
    }
};

/// A recording handed to the transcriber while it is being made, so that
/// recognition can begin before it ends (TranscriberInterface::startSession).
///
/// Thread-safety: append() is called from one thread at a time (the capture
/// thread) and never waits for recognition; cancel() may be called from any
/// thread. Dropping the last reference may wait for background recognition to
/// reach its next cancellation check (a fraction of a second): cancel first,
/// and let it go off the GUI thread.
class TranscriptionSession {
public:
    virtual ~TranscriptionSession() = default;

    /// The next samples of the recording (16 kHz mono float), in order.
    virtual void append(std::span<const float> samples) = 0;

    /// Stops the background work; returns at once. The session is then of no
    /// further use to finishSession (which still gives the right text).
    virtual void cancel() = 0;
};

/// The application's door into the speech engine.
///
/// Thread-safety: both operations block and are called on background threads,
/// never on the GUI thread; the implementation serialises its own operations
/// (one at a time), so it may be called from any thread.
class TranscriberInterface {
public:
    virtual ~TranscriberInterface() = default;

    /// Makes the speech model available (downloading what is missing, loading it)
    /// and readies recognition. Reports progress through `progressHandler` (which
    /// may be empty) from any thread, as often as it likes, but never after
    /// returning. Throws a tessarine::Error with a description on failure and
    /// tessarine::CancellationError once `stop` is requested.
    virtual void prepare(const tessarine::DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) = 0;

    /// Recognises one recording (16 kHz mono float) and returns its text, possibly
    /// empty and possibly with surrounding white space; a recording without
    /// speech is not recognised and says so (speechDetected false). Throws
    /// TranscriberError::notReady before a successful prepare(), the engine's error
    /// when recognition fails, and tessarine::CancellationError once `stop` is
    /// requested.
    virtual TranscriptionResult transcribe(const tessarine::SampleBuffer& samples, std::stop_token stop) = 0;

    /// Begins recognising a recording while it is made: its samples go to the
    /// session's append() as they arrive. Null when the transcriber cannot
    /// (before a successful prepare()). Returns at once; callable on the GUI
    /// thread, also while another operation runs.
    virtual std::shared_ptr<TranscriptionSession> startSession() = 0;

    /// What transcribe(samples, stop) gives (result, log lines, errors) for the
    /// whole recording `samples`, whose beginning `session` (from startSession())
    /// received while recording; the work the session did in the background is
    /// used where it applies, so less is left to do now.
    virtual TranscriptionResult finishSession(TranscriptionSession& session, const tessarine::SampleBuffer& samples,
                                              std::stop_token stop) = 0;
};

}  // namespace vesperly
