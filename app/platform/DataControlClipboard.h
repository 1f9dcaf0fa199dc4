#pragma once

#include <QByteArray>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ClipboardWriter.h"

struct zwlr_data_control_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace vesperly {

class WaylandConnection;

/// The clipboard through the compositor's data-control protocol: the text
/// becomes the seat's selection without any window of ours having focus, and
/// each client that reads it is seen (a `send` request to our source). The
/// data goes out without blocking the event loop, however slowly the reader
/// takes it. When another client sets the selection, our source is dropped.
///
/// The selection's offers are followed as the compositor announces them, so
/// contents() can read every format of the current one: each is received
/// through a pipe from its owner, for at most kReadTimeout in all (the event
/// loop waits meanwhile; an owner that serves slowly loses the formats not
/// read by then, logged). Content we serve ourselves is copied without a read.
///
/// Thread-safety: GUI thread only; `fetched` callbacks run there, from the
/// connection's event dispatch.
class DataControlClipboard final : public ClipboardWriter {
public:
    static constexpr std::chrono::milliseconds kReadTimeout{1000};

    /// Works on `connection` when it offers data control and a seat.
    explicit DataControlClipboard(std::shared_ptr<WaylandConnection> connection);
    ~DataControlClipboard() override;

    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    void offer(const QString& text, std::function<void()> fetched) override;
    bool reportsFetches() const override { return true; }
    bool canRestore() const override { return device_ != nullptr; }
    std::unique_ptr<QMimeData> contents() override;
    bool holdsOffer() const override { return source_ != nullptr && servingText_; }
    void putBack(std::unique_ptr<QMimeData> content) override;

    static void onSend(void* data, zwlr_data_control_source_v1* source, const char* mimeType, int32_t fd);
    static void onCancelled(void* data, zwlr_data_control_source_v1* source);
    static void onDataOffer(void* data, zwlr_data_control_v1* device, zwlr_data_control_offer_v1* offer);
    static void onSelection(void* data, zwlr_data_control_v1* device, zwlr_data_control_offer_v1* offer);
    static void onFinished(void* data, zwlr_data_control_v1* device);
    static void onOfferType(void* data, zwlr_data_control_offer_v1* offer, const char* mimeType);

private:
    using Formats = std::vector<std::pair<QByteArray, QByteArray>>;

    /// Makes a source serving `formats` (MIME type, bytes) the selection.
    void publish(Formats formats, bool text);
    void dropSource();
    void dropOffers();
    std::unique_ptr<QMimeData> read(zwlr_data_control_offer_v1* offer, const QStringList& types);

    std::shared_ptr<WaylandConnection> connection_;
    zwlr_data_control_v1* device_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;
    /// What our source serves, in the order offered.
    Formats served_;
    /// The source serves the offered text (not content put back).
    bool servingText_ = false;
    std::function<void()> fetched_;
    /// Offers announced and the MIME types each has listed so far.
    std::map<zwlr_data_control_offer_v1*, QStringList> offers_;
    /// The current selection's offer (one of offers_); null when empty.
    zwlr_data_control_offer_v1* selection_ = nullptr;
};

}  // namespace vesperly
