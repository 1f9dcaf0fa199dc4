#include "ui/TrayMenuModel.h"

#include "core/AppState.h"

namespace vesperly {

TrayMenuModel::TrayMenuModel(const AppState& state, QObject* parent)
    : QObject(parent), state_(state), statusLine_(currentLine()), iconState_(currentIcon()) {
    connect(&state, &AppState::phaseChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::modelStatusChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::micGrantedChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::keyChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::insertionProblemChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::accessibilityGrantedChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::noticePosted, this, &TrayMenuModel::noticePosted);
}

QString TrayMenuModel::currentProblem() const {
    // Without a microphone nothing else matters; a key that does not work
    // outweighs a paste that did not.
    if (QString microphone = state_.microphoneProblem(); !microphone.isEmpty()) return microphone;
    if (const QString key = state_.keyProblem(); !key.isEmpty()) return QStringLiteral("Key unavailable: ") + key;
    if (QString insertion = state_.insertionProblem(); !insertion.isEmpty()) return insertion;
    // Dictation still works without a way to press keys: the text waits on the
    // clipboard. Said before the first paste fails, not only after.
    if (!state_.accessibilityGranted())
        return QStringLiteral("Synthetic keyboard input unavailable: text stays on the clipboard for Ctrl+V");
    return {};
}

QString TrayMenuModel::currentLine() const {
    return vesperly::statusLine(state_.phase(), state_.modelStatus(), currentProblem(), state_.keyName());
}

TrayIconState TrayMenuModel::currentIcon() const {
    // A paste that did not arrive is told in the line; the icon turns to error
    // only when dictation itself cannot work.
    QString blocking = state_.microphoneProblem();
    if (blocking.isEmpty()) blocking = state_.keyProblem();
    return trayIconState(state_.phase(), state_.modelStatus(), blocking);
}

void TrayMenuModel::update() {
    if (QString line = currentLine(); line != statusLine_) {
        statusLine_ = std::move(line);
        emit statusLineChanged(statusLine_);
    }
    if (const TrayIconState icon = currentIcon(); icon != iconState_) {
        iconState_ = icon;
        emit iconStateChanged(iconState_);
    }
}

}  // namespace vesperly
