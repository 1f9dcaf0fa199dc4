/*
 * Turns an application error kind into a message: the kind's own words, or a generic sentence
 * built from type name and number.
 */
#include "core/AppError.h"

namespace vesperly {

namespace {

// ("RecorderError", 2) gives a text ending in "(Vesperly.RecorderError error 2.)".
std::string genericDescription(std::string_view typeName, int code) {
    std::string text = "The operation couldn't be completed. (Vesperly.";
    text += typeName;
    text += " error ";
    text += std::to_string(code);
    text += ".)";
    return text;
}

}  // namespace

AppError::AppError(std::string_view typeName, int code, QString textualForm, std::string description)
    : Error(description.empty() ? genericDescription(typeName, code) : std::move(description)),
      textualForm_(std::move(textualForm)) {}

}  // namespace vesperly
