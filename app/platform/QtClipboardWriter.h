#pragma once

#include "platform/ClipboardWriter.h"

namespace vesperly {

/// The clipboard through Qt (its Wayland plugin serves the selection while one
/// of the application's windows has had focus; on XWayland, the X11 selection
/// the compositor bridges). Fetches cannot be seen.
///
/// Thread-safety: GUI thread only; needs a QGuiApplication.
class QtClipboardWriter final : public ClipboardWriter {
public:
    void offer(const QString& text, std::function<void()> fetched) override;
    bool reportsFetches() const override { return false; }
};

}  // namespace vesperly
