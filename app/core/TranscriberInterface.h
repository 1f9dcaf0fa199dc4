#pragma once

#include <QString>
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
};

}  // namespace vesperly
