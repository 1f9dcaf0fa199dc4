/*
 * Supplies the tray icon for a state, from the icon theme or by painting it. trayIcon() looks up
 * the theme by trayIconName() and, if that fails, collects drawnTrayIcon() pixmaps at several
 * sizes. The shapes are fractions of the requested size, so their proportions hold at any size.
 * The helpers change the painter's pen and brush without restoring them, so whatever draws next
 * sets its own.
 */
#include "ui/TrayIconArt.h"

#include <QPainter>
#include <QPainterPath>
#include <array>

namespace vesperly {

namespace {

const QColor kOrange(0xfa, 0x8c, 0x47);
const QColor kRed(0xe5, 0x48, 0x4d);
const QColor kGrey(0x8e, 0x8e, 0x93);

/// Five bars, tallest in the middle, like the application's own mark.
void drawBars(QPainter& painter, const QRectF& box, const QColor& colour) {
    constexpr std::array<double, 5> kHeights{0.36, 0.72, 1.0, 0.6, 0.3};
    const double step = box.width() / kHeights.size();
    const double barWidth = step * 0.56;
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    for (std::size_t i = 0; i < kHeights.size(); ++i) {
        const double height = box.height() * kHeights[i];
        // Centres the bar in its step. In a box 100 wide the step is 20 and the bar 11.2, so the
        // first starts at 4.4 and the last ends at 95.6.
        const QRectF bar(box.left() + step * static_cast<double>(i) + (step - barWidth) / 2,
                         box.center().y() - height / 2, barWidth, height);
        painter.drawRoundedRect(bar, barWidth / 2, barWidth / 2);
    }
}

// Dot centres lie 3.2 radii apart, leaving gaps of 1.2 radii. The row spans 8.4 radii, or 0.924 of
// the box width, which fits inside the disc's 0.96.
void drawDots(QPainter& painter, const QRectF& box, const QColor& colour) {
    const double radius = box.width() * 0.11;
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    for (int i = -1; i <= 1; ++i)
        painter.drawEllipse(QPointF(box.center().x() + i * radius * 3.2, box.center().y()), radius, radius);
}

void drawBadge(QPainter& painter, double size) {
    const double radius = size * 0.25;
    // One radius in from the corner, so the disc touches the right and bottom edges: at size 44
    // the radius is 11 and the centre (33, 33).
    const QPointF centre(size - radius, size - radius);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kRed);
    painter.drawEllipse(centre, radius, radius);
    // The exclamation mark: a stroke and a dot.
    painter.setBrush(Qt::white);
    const double width = radius * 0.32;
    // The stroke ends 0.18 radii below the centre and the dot begins at about 0.25, which keeps
    // them apart.
    painter.drawRoundedRect(QRectF(centre.x() - width / 2, centre.y() - radius * 0.62, width, radius * 0.8),
                            width / 2, width / 2);
    painter.drawEllipse(QPointF(centre.x(), centre.y() + radius * 0.45), width * 0.62, width * 0.62);
}

}  // namespace

QString trayIconName(TrayIconState state) {
    switch (state) {
        case TrayIconState::idle: return QStringLiteral("vesperly-tray-idle");
        case TrayIconState::recording: return QStringLiteral("vesperly-tray-recording");
        case TrayIconState::transcribing: return QStringLiteral("vesperly-tray-transcribing");
        case TrayIconState::error: return QStringLiteral("vesperly-tray-error");
    }
    return {};
}

QPixmap drawnTrayIcon(TrayIconState state, int size) {
    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined, so it is cleared before painting starts.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    const QRectF full(0, 0, s, s);
    switch (state) {
        case TrayIconState::idle: drawBars(painter, full.adjusted(s * 0.06, s * 0.1, -s * 0.06, -s * 0.1), kOrange); break;
        case TrayIconState::recording:
            painter.setPen(Qt::NoPen);
            painter.setBrush(kRed);
            painter.drawEllipse(full.adjusted(s * 0.02, s * 0.02, -s * 0.02, -s * 0.02));
            // Painted after the disc, which would otherwise cover the bars; the insets leave a box
            // 0.52 wide and 0.48 high.
            drawBars(painter, full.adjusted(s * 0.24, s * 0.26, -s * 0.24, -s * 0.26), Qt::white);
            break;
        case TrayIconState::transcribing:
            painter.setPen(Qt::NoPen);
            painter.setBrush(kOrange);
            painter.drawEllipse(full.adjusted(s * 0.02, s * 0.02, -s * 0.02, -s * 0.02));
            drawDots(painter, full, Qt::white);
            break;
        case TrayIconState::error:
            // The larger right and bottom insets make room for the badge. It still overlaps the
            // bars, starting at 0.5 where their box ends at 0.7 and 0.8, so it is painted last.
            drawBars(painter, full.adjusted(s * 0.02, s * 0.08, -s * 0.3, -s * 0.2), kGrey);
            drawBadge(painter, s);
            break;
    }
    return pixmap;
}

QIcon trayIcon(TrayIconState state) {
    const QString name = trayIconName(state);
    // The theme is asked on each call, so a changed theme shows from the next call on.
    if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
    QIcon icon;
    // QIcon scales pixmaps down but not up, so 64 is the largest size the drawn icon offers.
    for (const int size : {16, 22, 32, 44, 64}) icon.addPixmap(drawnTrayIcon(state, size));
    return icon;
}

}  // namespace vesperly
