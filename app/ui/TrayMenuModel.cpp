#include "ui/TrayMenuModel.h"

#include "core/AppState.h"
#include "ui/StatusLine.h"

namespace vesperly {

TrayMenuModel::TrayMenuModel(const AppState& state, QObject* parent)
    : QObject(parent), state_(state), statusLine_(vesperly::statusLine(state.phase(), state.modelStatus())) {
    connect(&state, &AppState::phaseChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::modelStatusChanged, this, &TrayMenuModel::update);
}

void TrayMenuModel::update() {
    QString line = vesperly::statusLine(state_.phase(), state_.modelStatus());
    if (line == statusLine_) return;
    statusLine_ = std::move(line);
    emit statusLineChanged(statusLine_);
}

}  // namespace vesperly
