#pragma once

#include <QObject>
#include <QString>

namespace vesperly {

/// Outcome of the update check. A plain value.
class UpdateStatus {
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(QString latest READ latest CONSTANT)

public:
    enum class Kind {
        unknown,      ///< no check has started or finished yet
        checking,     ///< a request is in flight
        upToDate,     ///< the server's version is not newer than the running one
        unreachable,  ///< transport failure, a final HTTP status other than 200, or an undecodable answer
        available,    ///< the server's version `latest` is newer
    };
    Q_ENUM(Kind)

    UpdateStatus() = default;  // unknown

    static UpdateStatus unknown() { return {}; }
    static UpdateStatus checking() { return UpdateStatus(Kind::checking); }
    static UpdateStatus upToDate() { return UpdateStatus(Kind::upToDate); }
    static UpdateStatus unreachable() { return UpdateStatus(Kind::unreachable); }
    static UpdateStatus available(QString latest) {
        UpdateStatus status(Kind::available);
        status.latest_ = std::move(latest);
        return status;
    }

    Kind kind() const noexcept { return kind_; }
    /// The newer version of `available`; empty otherwise.
    const QString& latest() const noexcept { return latest_; }

    /// "unknown", "checking", "upToDate", "unreachable" or available("<latest>").
    QString toString() const;

    /// Same case and, for `available`, equal `latest`.
    bool operator==(const UpdateStatus&) const = default;

private:
    explicit UpdateStatus(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::unknown;
    QString latest_;
};

}  // namespace vesperly
