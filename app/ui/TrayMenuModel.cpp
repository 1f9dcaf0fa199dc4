#include "ui/TrayMenuModel.h"

#include "core/AppState.h"

namespace vesperly {

TrayMenuModel::TrayMenuModel(const AppState& state, QObject* parent)
    : QObject(parent),
      state_(state),
      statusLine_(vesperly::statusLine(state.phase(), state.modelStatus(), state.microphoneProblem(),
                                       state.keyName())),
      iconState_(trayIconState(state.phase(), state.modelStatus(), state.microphoneProblem())) {
    connect(&state, &AppState::phaseChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::modelStatusChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::micGrantedChanged, this, &TrayMenuModel::update);
    connect(&state, &AppState::keyChanged, this, &TrayMenuModel::update);
}

void TrayMenuModel::update() {
    const QString problem = state_.microphoneProblem();
    QString line = vesperly::statusLine(state_.phase(), state_.modelStatus(), problem, state_.keyName());
    if (line != statusLine_) {
        statusLine_ = std::move(line);
        emit statusLineChanged(statusLine_);
    }
    const TrayIconState icon = trayIconState(state_.phase(), state_.modelStatus(), problem);
    if (icon != iconState_) {
        iconState_ = icon;
        emit iconStateChanged(iconState_);
    }
}

}  // namespace vesperly
