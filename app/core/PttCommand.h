#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace vesperly {

/// What `vesperly --ptt <command>` asks of the running instance, for desktops
/// whose own key bindings run it instead of the application taking the key.
enum class PttCommand {
    start,   ///< the push-to-talk key went down
    stop,    ///< the push-to-talk key went up
    toggle,  ///< one binding that starts and stops
    cancel,  ///< drop the recording under way (the cancel key)
};

/// The command named `word` ("start", "stop", "toggle", "cancel"), or nullopt
/// for anything else (case, spaces and all: the name is matched exactly).
std::optional<PttCommand> parsePttCommand(QStringView word);

/// The command's name as parsePttCommand reads it.
QString toString(PttCommand command);

}  // namespace vesperly
