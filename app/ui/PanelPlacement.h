#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>

namespace vesperly {

/// Where the recording panel goes on a screen: centred horizontally in the
/// screen's available area, its bottom edge this far above the area's bottom.
inline constexpr int kPanelBottomMargin = 80;

/// The top-left corner for a panel of `size` on a screen whose available area
/// (without panels and docks) is `available`; nothing when there is no screen.
std::optional<QPoint> panelPosition(const std::optional<QRect>& available, QSize size);

}  // namespace vesperly
