/*
 * Builds the tray menu and icon and connects them to the model. Changes flow in as model signals
 * that rewrite the status item and tooltip, swap the icon or pop up a notice; the user's choices
 * flow out as this class's own signals. The constructor also reads the model's current line and
 * icon, because the signals report later changes alone.
 */
#include "ui/TrayIcon.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QSystemTrayIcon>

#include "core/Log.h"
#include "ui/TrayIconArt.h"
#include "ui/TrayMenuModel.h"

namespace vesperly {

namespace {

const QString kBundledIcon = QStringLiteral(":/qt/qml/Vesperly/resources/menu.png");
const QString kBundledIcon2x = QStringLiteral(":/qt/qml/Vesperly/resources/menu@2x.png");

}  // namespace

TrayIcon::TrayIcon(const TrayMenuModel& model, QObject* parent)
    : QObject(parent), menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
    statusAction_ = menu_->addAction(QString());
    // Disabled, the item serves as plain text that cannot be triggered.
    statusAction_->setEnabled(false);
    connect(&model, &TrayMenuModel::statusLineChanged, this, &TrayIcon::showStatus);
    connect(&model, &TrayMenuModel::noticePosted, this, &TrayIcon::showNotice);
    menu_->addSeparator();

    QAction* settings = menu_->addAction(QStringLiteral("Settings..."));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, &TrayIcon::settingsRequested);
    menu_->addSeparator();

    QAction* quit = menu_->addAction(QStringLiteral("Quit Vesperly"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, &TrayIcon::quitRequested);

    connect(menu_.get(), &QMenu::aboutToShow, this, &TrayIcon::menuAboutToShow);

    icon_->setIcon(trayIcon(model.iconState()));
    connect(&model, &TrayMenuModel::iconStateChanged, this,
            [this](TrayIconState state) { icon_->setIcon(trayIcon(state)); });
    showStatus(model.statusLine());
    // The tray icon does not take ownership of the menu, so menu_ has to outlive its use here.
    icon_->setContextMenu(menu_.get());
    // A left click opens the same menu: the icon has nothing else to offer.
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A right click is already served by the context menu; popping up for other reasons too
        // could open it twice.
        if (reason == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
}

TrayIcon::~TrayIcon() {
    // The icon refers to the menu; it goes first.
    icon_.reset();
}

void TrayIcon::showNotice(const QString& text) {
    // Before show() has succeeded the icon is not visible, and a notice is dropped, not queued.
    if (icon_->isVisible()) icon_->showMessage(QStringLiteral("Vesperly"), text, QSystemTrayIcon::Information, kNoticeMs);
}

bool TrayIcon::show() {
    // Checked once per call with no retry: after false, a tray that appears later needs another
    // show().
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        Log::info(QStringLiteral("No system tray found; Vesperly keeps running without a tray icon. "
                                 "Launch it again to open its settings."));
        return false;
    }
    icon_->show();
    return true;
}

QString TrayIcon::menuLabel(const QString& text) {
    QString label = text;
    // "Save & quit" becomes "Save && quit", which the menu draws with a single ampersand.
    label.replace(u'&', QStringLiteral("&&"));
    return label;
}

void TrayIcon::showStatus(const QString& statusLine) {
    // The tooltip below takes the line unescaped, because mnemonics belong to menu labels.
    statusAction_->setText(menuLabel(statusLine));
    icon_->setToolTip(QStringLiteral("Vesperly: ") + statusLine);
}

QIcon TrayIcon::applicationIcon() {
    QIcon icon;
    icon.addFile(kBundledIcon);
    icon.addFile(kBundledIcon2x);
    // An icon can be non-null although its file gives no image, so a pixmap is requested as a
    // test.
    if (!icon.isNull() && !icon.pixmap(22, 22).isNull()) return icon;
    return QIcon::fromTheme(QStringLiteral("audio-input-microphone"));
}

}  // namespace vesperly
