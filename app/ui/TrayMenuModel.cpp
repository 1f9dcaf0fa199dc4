#include "ui/TrayMenuModel.h"

#include "core/AppState.h"
#include "ui/StatusLine.h"

namespace vesperly {

TrayMenuModel::TrayMenuModel(const AppState& state, QObject* parent)
    : QObject(parent), state_(state), statusLine_(currentLine()) {
    connect(&state, &AppState::phaseChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::modelStatusChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::keyChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::insertionProblemChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::noticePosted, this, &TrayMenuModel::noticePosted);
}

QString TrayMenuModel::currentLine() const {
    // A key that does not work outweighs a paste that did not.
    const QString keyProblem = state_.keyProblem();
    const QString problem = keyProblem.isEmpty() ? state_.insertionProblem() : QStringLiteral("Key unavailable: ") + keyProblem;
    return vesperly::statusLine(state_.phase(), state_.modelStatus(), problem);
}

void TrayMenuModel::update() {
    QString line = currentLine();
    if (line == statusLine_) return;
    statusLine_ = std::move(line);
    emit statusLineChanged(statusLine_);
}

}  // namespace vesperly
