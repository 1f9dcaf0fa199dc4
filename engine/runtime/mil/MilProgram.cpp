/*
 * The name lookups scan the program's vectors in order and return pointers into them, so the first
 * of several equal names wins and a result must not outlive the program.
 */
#include "runtime/mil/MilProgram.h"

namespace tessarine::ml::mil {

std::optional<std::string> Literal::stringValue() const {
    const auto* s = strings();
    if (s == nullptr || s->size() != 1 || !type.isScalar()) return std::nullopt;
    return s->front();
}

const Argument* Operation::input(std::string_view name) const noexcept {
    for (const auto& [key, argument] : inputs) {
        if (key == name) return &argument;
    }
    return nullptr;
}

const Literal* Operation::attribute(std::string_view name) const noexcept {
    for (const auto& [key, value] : attributes) {
        if (key == name) return &value;
    }
    return nullptr;
}

std::string Operation::displayName() const {
    // A `name` attribute that is not a string scalar falls through to the first output, and an
    // operation without outputs shows its type.
    if (const Literal* name = attribute("name")) {
        if (auto text = name->stringValue()) return *text;
    }
    return outputs.empty() ? type : outputs.front().name;
}

const Function* Program::function(std::string_view name) const noexcept {
    for (const Function& f : functions) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace tessarine::ml::mil
