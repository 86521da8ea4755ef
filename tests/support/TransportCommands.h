#pragma once

#include "Monitor/control/ControlMessage.h"

namespace TestSupport {

// A command of `action` that passes `isValid`, with a fresh identifier.
inline Monitor::TransportCommand validCommand(Monitor::TransportCommand::Action action) {
    using Action = Monitor::TransportCommand::Action;
    Monitor::TransportCommand command;
    command.id = Platform::UUID::random();
    command.action = action;
    if (action == Action::seek) command.seconds = 12;
    if (action == Action::loop) {
        command.seconds = 4;
        command.endSeconds = 8;
    }
    if (action == Action::solo) {
        command.track = 2;
        command.on = true;
    }
    return command;
}

}  // namespace TestSupport
