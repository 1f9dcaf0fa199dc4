#include "ui/PanelPlacement.h"

namespace vesperly {

std::optional<QPoint> panelPosition(const std::optional<QRect>& available, QSize size) {
    if (!available || available->isEmpty()) return std::nullopt;
    // Window coordinates grow downwards, so "80 above the bottom" puts the top
    // edge at bottom - 80 - height.
    const int centreX = available->x() + available->width() / 2;
    const int bottom = available->y() + available->height();
    return QPoint(centreX - size.width() / 2, bottom - kPanelBottomMargin - size.height());
}

}  // namespace vesperly
