#pragma once

#include <QByteArray>
#include <functional>
#include <memory>

#include "platform/ClipboardWriter.h"

struct zwlr_data_control_v1;
struct zwlr_data_control_source_v1;

namespace vesperly {

class WaylandConnection;

/// The clipboard through the compositor's data-control protocol: the text
/// becomes the seat's selection without any window of ours having focus, and
/// each client that reads it is seen (a `send` request to our source). The
/// data goes out without blocking the event loop, however slowly the reader
/// takes it. When another client sets the selection, our source is dropped.
///
/// Thread-safety: GUI thread only; `fetched` callbacks run there, from the
/// connection's event dispatch.
class DataControlClipboard final : public ClipboardWriter {
public:
    /// Works on `connection` when it offers data control and a seat.
    explicit DataControlClipboard(std::shared_ptr<WaylandConnection> connection);
    ~DataControlClipboard() override;

    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    void offer(const QString& text, std::function<void()> fetched) override;
    bool reportsFetches() const override { return true; }

    static void onSend(void* data, zwlr_data_control_source_v1* source, const char* mimeType, int32_t fd);
    static void onCancelled(void* data, zwlr_data_control_source_v1* source);

private:
    void dropSource();

    std::shared_ptr<WaylandConnection> connection_;
    zwlr_data_control_v1* device_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;
    QByteArray text_;
    std::function<void()> fetched_;
};

}  // namespace vesperly
