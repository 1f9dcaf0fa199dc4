/*
 * Maps push-to-talk commands to their words and back; parsing compares against toString(), so both
 * directions share one set of spellings.
 */
#include "core/PttCommand.h"

#include <array>

namespace vesperly {

namespace {

// Parsing searches only this list: a command absent here could be printed but not read back.
constexpr std::array kCommands{PttCommand::start, PttCommand::stop, PttCommand::toggle, PttCommand::cancel};

}  // namespace

QString toString(PttCommand command) {
    switch (command) {
        case PttCommand::start: return QStringLiteral("start");
        case PttCommand::stop: return QStringLiteral("stop");
        case PttCommand::toggle: return QStringLiteral("toggle");
        case PttCommand::cancel: return QStringLiteral("cancel");
    }
    return {};
}

std::optional<PttCommand> parsePttCommand(QStringView word) {
    for (const PttCommand command : kCommands)
        if (word == toString(command)) return command;
    return std::nullopt;
}

}  // namespace vesperly
