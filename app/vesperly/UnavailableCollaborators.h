#pragma once

#include "core/AppCollaborators.h"

namespace vesperly {

/// Collaborators for every device this build has no implementation of yet. None
/// pretends to work: the recorder fails to start, model preparation fails, the
/// model files are reported missing, the permissions are reported denied, the
/// login entry cannot be switched and the push-to-talk key is never delivered.
/// Each says so in the log where it is asked to act.
AppCollaborators unavailableCollaborators();

}  // namespace vesperly
