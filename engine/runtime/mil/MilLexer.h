#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/mil/MilProgram.h"

namespace tessarine::ml::mil {

/// A program text that does not follow the grammar: where, what was found there
/// and what was expected.
class MilSyntaxError : public std::runtime_error {
public:
    MilSyntaxError(SourceLocation location, std::string token, const std::string& problem);

    SourceLocation location() const noexcept { return location_; }
    /// The offending token as written (shortened when long), empty at the end of the text.
    const std::string& token() const noexcept { return token_; }

private:
    SourceLocation location_;
    std::string token_;
};

struct Token {
    enum class Kind {
        end,
        identifier,
        integer,
        floating,
        string,
        lparen,
        rparen,
        lbracket,
        rbracket,
        lbrace,
        rbrace,
        less,
        greater,
        comma,
        equals,
        semicolon,
        arrow,
        question,
        minus,
        colon,
    };
    Kind kind = Kind::end;
    /// The text as written; for strings the decoded contents.
    std::string text;
    SourceLocation location;
};

/// "identifier", "'('", ...: how a token kind is named in messages.
std::string_view tokenKindName(Token::Kind kind) noexcept;

/// Splits program text into tokens (the last one of kind `end`). Comments run
/// from `//` to the end of the line. Numbers keep their sign when a `-` is
/// directly followed by a digit; hexadecimal floats (`0x1.8p-3`) are one token.
/// Throws MilSyntaxError for a character that starts no token or an unterminated
/// string.
std::vector<Token> tokenize(std::string_view text);

}  // namespace tessarine::ml::mil
