#pragma once

#include <functional>
#include <memory>

#include "core/DisplaySession.h"
#include "core/LoginItemInterface.h"
#include "core/ModelStoreInterface.h"
#include "core/PasterInterface.h"
#include "core/PermissionsInterface.h"
#include "core/RecorderInterface.h"
#include "core/ShortcutFacility.h"
#include "core/TranscriberInterface.h"

namespace vesperly {

/// Everything the dictation controller drives, handed over at construction. The
/// controller takes ownership of each; none may be null.
struct AppCollaborators {
    std::unique_ptr<RecorderInterface> recorder;
    std::unique_ptr<TranscriberInterface> transcriber;
    std::unique_ptr<PasterInterface> paster;
    std::unique_ptr<PermissionsInterface> permissions;
    std::unique_ptr<LoginItemInterface> loginItem;
    std::unique_ptr<ShortcutFacility> shortcuts;
    std::unique_ptr<ModelStoreInterface> modelStore;
    /// What the devices above use in this session, for the settings window.
    SessionBackends backends;
    /// What they use now, when that can change after the start (a desktop
    /// refuses, a path starts working); empty: always `backends`.
    std::function<SessionBackends()> currentBackends;
};

}  // namespace vesperly
