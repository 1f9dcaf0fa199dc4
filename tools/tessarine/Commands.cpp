#include "Command.h"

namespace tessarine::cli {

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
    };
    return all;
}

}  // namespace tessarine::cli
