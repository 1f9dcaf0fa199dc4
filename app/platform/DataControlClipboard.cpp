#include "platform/DataControlClipboard.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

#include "core/Log.h"
#include "platform/WaylandConnection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace vesperly {

namespace {

const zwlr_data_control_source_v1_listener kSourceListener = {&DataControlClipboard::onSend,
                                                              &DataControlClipboard::onCancelled};

constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

/// Writes `data` to `fd` as the reader takes it, then closes it; a reader that
/// closes early ends the write. Deletes itself.
class PipeWriter : public QObject {
public:
    PipeWriter(int fd, QByteArray data) : fd_(fd), data_(std::move(data)), notifier_(fd, QSocketNotifier::Write) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        QObject::connect(&notifier_, &QSocketNotifier::activated, this, [this] { writeSome(); });
        writeSome();
    }
    ~PipeWriter() override { ::close(fd_); }

private:
    void writeSome() {
        while (written_ < data_.size()) {
            const ssize_t n = ::write(fd_, data_.constData() + written_, static_cast<size_t>(data_.size() - written_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;  // the notifier calls again
            if (n <= 0) break;
            written_ += n;
        }
        notifier_.setEnabled(false);
        deleteLater();
    }

    int fd_;
    QByteArray data_;
    qsizetype written_ = 0;
    QSocketNotifier notifier_;
};

}  // namespace

DataControlClipboard::DataControlClipboard(std::shared_ptr<WaylandConnection> connection) : connection_(std::move(connection)) {
    if (connection_->dataControlManager() && connection_->seat())
        device_ = zwlr_data_control_manager_v1_get_data_control(connection_->dataControlManager(), connection_->seat());
}

DataControlClipboard::~DataControlClipboard() {
    dropSource();
    if (device_) zwlr_data_control_v1_destroy(device_);
    connection_->flush();
}

void DataControlClipboard::offer(const QString& text, std::function<void()> fetched) {
    dropSource();
    text_ = text.toUtf8();
    fetched_ = std::move(fetched);
    if (!device_ || !connection_->alive()) {
        Log::error(QStringLiteral("Paste: the clipboard cannot be set: no connection to the compositor"));
        return;
    }
    source_ = zwlr_data_control_manager_v1_create_data_source(connection_->dataControlManager());
    zwlr_data_control_source_v1_add_listener(source_, &kSourceListener, this);
    for (const char* type : kTextTypes) zwlr_data_control_source_v1_offer(source_, type);
    zwlr_data_control_v1_set_selection(device_, source_);
    connection_->roundtrip();
}

void DataControlClipboard::onSend(void* data, zwlr_data_control_source_v1*, const char*, int32_t fd) {
    auto* self = static_cast<DataControlClipboard*>(data);
    new PipeWriter(fd, self->text_);
    if (self->fetched_) self->fetched_();
}

void DataControlClipboard::onCancelled(void* data, zwlr_data_control_source_v1*) {
    static_cast<DataControlClipboard*>(data)->dropSource();
}

void DataControlClipboard::dropSource() {
    if (!source_) return;
    zwlr_data_control_source_v1_destroy(source_);
    source_ = nullptr;
}

}  // namespace vesperly
