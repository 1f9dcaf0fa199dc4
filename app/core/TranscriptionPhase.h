#pragma once

#include <QObject>
#include <QString>

namespace vesperly {

/// Where the dictation cycle stands. A plain value; `error` carries the text
/// shown to the user.
class TranscriptionPhase {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)

public:
    enum class Kind {
        idle,          ///< waiting for the push-to-talk key; the only phase recording starts from
        recording,     ///< the microphone is being captured
        transcribing,  ///< captured audio is being recognised in the background
        error,         ///< recording failed to start; `message` says why
    };
    Q_ENUM(Kind)

    TranscriptionPhase() = default;  // idle

    static TranscriptionPhase idle() { return TranscriptionPhase(Kind::idle, {}); }
    static TranscriptionPhase recording() { return TranscriptionPhase(Kind::recording, {}); }
    static TranscriptionPhase transcribing() { return TranscriptionPhase(Kind::transcribing, {}); }
    static TranscriptionPhase error(QString message) { return TranscriptionPhase(Kind::error, std::move(message)); }

    Kind kind() const noexcept { return kind_; }
    /// The error text; empty for the other phases.
    const QString& message() const noexcept { return message_; }

    /// The form log lines use: "idle", "recording", "transcribing" or
    /// error("<message>") with the message quoted.
    QString toString() const;

    /// Same phase and, for `error`, the same message.
    bool operator==(const TranscriptionPhase&) const = default;

private:
    TranscriptionPhase(Kind kind, QString message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_ = Kind::idle;
    QString message_;
};

}  // namespace vesperly
