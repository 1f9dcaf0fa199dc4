/*
 * Puts content on the Wayland clipboard and reads what other clients put there. Writing goes
 * through publish(), which makes a new source the selection; the compositor then calls onSend()
 * for each read and a PipeWriter feeds the reader from the event loop. Reading depends on events
 * that come first: onDataOffer() records an offer, onOfferType() fills in its types and
 * onSelection() marks it as current, so contents() can ask for each type. While source_ is set we
 * own the selection, and served_ answers in place of a read.
 */
#include "platform/DataControlClipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>

#include "core/Log.h"
#include "platform/WaylandConnection.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace vesperly {

namespace {

// The entries of each table follow the order of the events in the protocol. libwayland keeps the
// pointer to the table, not a copy, so these must last as long as the program.
const zwlr_data_control_source_v1_listener kSourceListener = {&DataControlClipboard::onSend,
                                                              &DataControlClipboard::onCancelled};
const zwlr_data_control_v1_listener kDeviceListener = {&DataControlClipboard::onDataOffer,
                                                       &DataControlClipboard::onSelection,
                                                       &DataControlClipboard::onFinished};
const zwlr_data_control_offer_v1_listener kOfferListener = {&DataControlClipboard::onOfferType};

// offer() lists the same UTF-8 bytes under every one of these names, so a reader gets the text
// whichever it asks for.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

/// Writes `data` to `fd` as the reader takes it, then closes it; a reader that
/// closes early ends the write. Deletes itself.
class PipeWriter : public QObject {
public:
    // The descriptor must be non-blocking before the first writeSome(), which writes until the
    // pipe is full. A short text is often finished inside this constructor.
    PipeWriter(int fd, QByteArray data) : fd_(fd), data_(std::move(data)), notifier_(fd, QSocketNotifier::Write) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        QObject::connect(&notifier_, &QSocketNotifier::activated, this, [this] { writeSome(); });
        writeSome();
    }
    ~PipeWriter() override { ::close(fd_); }

private:
    void writeSome() {
        // With 100000 bytes and a pipe that has room for 65536, the first pass leaves written_ at
        // 65536, the next write gives EAGAIN, and the remaining 34464 go out when the notifier
        // fires.
        while (written_ < data_.size()) {
            const ssize_t n = ::write(fd_, data_.constData() + written_, static_cast<size_t>(data_.size() - written_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;  // the notifier calls again
            if (n <= 0) break;
            written_ += n;
        }
        // A pipe with room stays writable, so an enabled notifier would keep firing until the
        // deletion. That deletion is deferred because this may run inside the constructor or the
        // notifier's own signal.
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
    // Without a manager or a seat device_ stays null: contents() then returns null and publish()
    // only logs.
    if (connection_->dataControlManager() && connection_->seat()) {
        device_ = zwlr_data_control_manager_v1_get_data_control(connection_->dataControlManager(), connection_->seat());
        zwlr_data_control_v1_add_listener(device_, &kDeviceListener, this);
    }
}

DataControlClipboard::~DataControlClipboard() {
    dropSource();
    dropOffers();
    if (device_) zwlr_data_control_v1_destroy(device_);
    // The destroy requests above are only buffered until they are flushed.
    connection_->flush();
}

void DataControlClipboard::offer(const QString& text, std::function<void()> fetched) {
    Formats formats;
    const QByteArray bytes = text.toUtf8();
    for (const char* type : kTextTypes) formats.emplace_back(type, bytes);
    publish(std::move(formats), true);
    fetched_ = std::move(fetched);
}

void DataControlClipboard::putBack(std::unique_ptr<QMimeData> content) {
    Formats formats;
    // Null content leaves the formats empty, which makes publish() clear the selection.
    if (content) {
        for (const QString& format : content->formats()) formats.emplace_back(format.toUtf8(), content->data(format));
    }
    publish(std::move(formats), false);
}

void DataControlClipboard::publish(Formats formats, bool text) {
    // The old source and callback go first, even when publishing then fails, so holdsOffer()
    // cannot report an earlier text and its callback cannot fire for new content.
    dropSource();
    fetched_ = nullptr;
    if (!device_ || !connection_->alive()) {
        Log::error(QStringLiteral("Paste: the clipboard cannot be set: no connection to the compositor"));
        return;
    }
    served_ = std::move(formats);
    servingText_ = text;
    if (served_.empty()) {
        // Nothing to serve: the clipboard was empty.
        zwlr_data_control_v1_set_selection(device_, nullptr);
    } else {
        source_ = zwlr_data_control_manager_v1_create_data_source(connection_->dataControlManager());
        zwlr_data_control_source_v1_add_listener(source_, &kSourceListener, this);
        for (const auto& [type, bytes] : served_) zwlr_data_control_source_v1_offer(source_, type.constData());
        zwlr_data_control_v1_set_selection(device_, source_);
    }
    connection_->roundtrip();
}

std::unique_ptr<QMimeData> DataControlClipboard::contents() {
    // Events still on their way can change both source_ and selection_, so the round trip comes
    // before either is looked at.
    if (!device_ || !connection_->roundtrip()) return nullptr;
    if (source_) {
        // Our own content: reading it through the compositor would wait on ourselves.
        auto copy = std::make_unique<QMimeData>();
        for (const auto& [type, bytes] : served_) copy->setData(QString::fromUtf8(type), bytes);
        return copy;
    }
    if (!selection_) return nullptr;
    return read(selection_, offers_[selection_]);
}

std::unique_ptr<QMimeData> DataControlClipboard::read(zwlr_data_control_offer_v1* offer, const QStringList& types) {
    struct Pending {
        QString type;
        int fd = -1;
        QByteArray bytes;
        bool complete = false;
    };
    std::vector<Pending> pending;
    for (const QString& type : types) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) continue;
        // Our write end has to be closed after this request: while it stayed open here, read()
        // would never return 0 and no format would count as complete.
        zwlr_data_control_offer_v1_receive(offer, type.toUtf8().constData(), ends[1]);
        ::close(ends[1]);  // the request carries its own copy
        pending.push_back({type, ends[0], {}, false});
    }
    // The owner cannot start writing until the buffered requests have left.
    connection_->flush();
    // All formats share one deadline: if the first poll takes 700 ms of the 1000, the next may
    // wait 300 at most.
    const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
    for (;;) {
        std::vector<pollfd> open;
        for (const Pending& p : pending)
            if (!p.complete && p.fd >= 0) open.push_back({p.fd, POLLIN, 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (open.empty() || left.count() <= 0) break;
        // The descriptors in `open` are not matched back to their formats. The loop below tries
        // each unfinished one, which costs nothing because an empty pipe answers EAGAIN at once.
        const int ready = ::poll(open.data(), open.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        for (Pending& p : pending) {
            if (p.complete || p.fd < 0) continue;
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
                if (n > 0) {
                    p.bytes.append(buffer, n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                // End of file means the owner wrote everything. Any other failure than EAGAIN sets
                // fd to -1, so the format is no longer polled and ends up among the lost ones.
                if (n == 0) p.complete = true;
                if (n < 0 && errno != EAGAIN) {
                    ::close(p.fd);
                    p.fd = -1;
                }
                break;
            }
        }
    }
    auto content = std::make_unique<QMimeData>();
    QStringList lost;
    for (Pending& p : pending) {
        if (p.fd >= 0) ::close(p.fd);
        // A partly read format is dropped, since its bytes would look like the whole content.
        if (p.complete) content->setData(p.type, p.bytes);
        else lost << p.type;
    }
    if (!lost.isEmpty())
        Log::error(QStringLiteral("Paste: the clipboard's owner did not hand over %1 in time; it will not come back")
                       .arg(lost.join(QStringLiteral(", "))));
    if (content->formats().isEmpty()) return nullptr;
    return content;
}

void DataControlClipboard::onSend(void* data, zwlr_data_control_source_v1*, const char* mimeType, int32_t fd) {
    auto* self = static_cast<DataControlClipboard*>(data);
    const QByteArray type(mimeType);
    for (const auto& [served, bytes] : self->served_) {
        if (served != type) continue;
        // The writer takes over fd and closes it. Its QByteArray shares the bytes, so they survive
        // a later publish() that replaces served_.
        new PipeWriter(fd, bytes);
        // Runs once per request, when sending has started and not when the reader has it all; a
        // client that asks for two types triggers it twice.
        if (self->servingText_ && self->fetched_) self->fetched_();
        return;
    }
    ::close(fd);  // a type we never offered
}

void DataControlClipboard::onCancelled(void* data, zwlr_data_control_source_v1*) {
    static_cast<DataControlClipboard*>(data)->dropSource();
}

void DataControlClipboard::onDataOffer(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->offers_[offer] = {};
    // The types are announced right after this event, so the map entry and the listener must both
    // exist before it returns.
    zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, self);
}

void DataControlClipboard::onOfferType(void* data, zwlr_data_control_offer_v1* offer, const char* mimeType) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // A lookup with find() adds no entry for an unknown offer, which dropOffers() would otherwise
    // destroy later.
    const auto found = self->offers_.find(offer);
    if (found != self->offers_.end()) found->second << QString::fromUtf8(mimeType);
}

void DataControlClipboard::onSelection(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* offer) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // Only the current selection's offer is worth keeping.
    for (auto it = self->offers_.begin(); it != self->offers_.end();) {
        if (it->first == offer) {
            ++it;
            continue;
        }
        zwlr_data_control_offer_v1_destroy(it->first);
        it = self->offers_.erase(it);
    }
    // A null offer means an empty clipboard; the loop has then destroyed every offer, as none
    // equals null.
    self->selection_ = offer;
}

void DataControlClipboard::onFinished(void* data, zwlr_data_control_v1*) {
    auto* self = static_cast<DataControlClipboard*>(data);
    self->dropOffers();
    zwlr_data_control_v1_destroy(self->device_);
    // From here on canRestore() is false and publish() refuses.
    self->device_ = nullptr;
}

void DataControlClipboard::dropSource() {
    if (!source_) return;
    zwlr_data_control_source_v1_destroy(source_);
    source_ = nullptr;
}

void DataControlClipboard::dropOffers() {
    for (const auto& [offer, types] : offers_) zwlr_data_control_offer_v1_destroy(offer);
    offers_.clear();
    // selection_ points at one of the offers just destroyed, so it is cleared with them.
    selection_ = nullptr;
}

}  // namespace vesperly
