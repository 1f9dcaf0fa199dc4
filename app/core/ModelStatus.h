#pragma once

#include <QObject>
#include <QString>

namespace vesperly {

/// State of the speech model. A plain value.
class ModelStatus {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(double fraction READ fraction CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)

public:
    enum class Kind {
        notLoaded,  ///< initial state, and the state a retry starts from
        loading,    ///< download or load under way: `fraction` 0...1 and a step `label`
        failed,     ///< download or load failed: `message` is the error's description
        ready,      ///< recognition is prepared; recording may start
    };
    Q_ENUM(Kind)

    ModelStatus() = default;  // notLoaded

    static ModelStatus notLoaded() { return {}; }
    static ModelStatus loading(double fraction, QString label) {
        ModelStatus status(Kind::loading);
        status.fraction_ = fraction;
        status.label_ = std::move(label);
        return status;
    }
    static ModelStatus failed(QString message) {
        ModelStatus status(Kind::failed);
        status.message_ = std::move(message);
        return status;
    }
    static ModelStatus ready() { return ModelStatus(Kind::ready); }

    Kind kind() const noexcept { return kind_; }
    /// Download progress of `loading`; 0 otherwise.
    double fraction() const noexcept { return fraction_; }
    /// Step text of `loading`; empty otherwise.
    const QString& label() const noexcept { return label_; }
    /// Error text of `failed`; empty otherwise.
    const QString& message() const noexcept { return message_; }

    /// The form log lines use: "notLoaded", "ready",
    /// loading(fraction: 0.25, label: "<label>") or failed("<message>").
    QString toString() const;

    /// Same case and equal payloads (the fraction compared numerically).
    bool operator==(const ModelStatus&) const = default;

private:
    explicit ModelStatus(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::notLoaded;
    double fraction_ = 0;
    QString label_;
    QString message_;
};

}  // namespace vesperly
