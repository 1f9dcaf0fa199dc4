/*
 * Cuts program text into a flat token list in one forward pass and formats the errors raised on
 * the way. The main loop picks a scanner from the first character of each token. The scanners
 * share one cursor with its line and column, moved through a single helper so that positions stay
 * in step with the text. They settle only the outline of a token: converting numbers and checking
 * their range is left to the parser.
 */
#include "runtime/mil/MilLexer.h"

#include <cctype>

namespace tessarine::ml::mil {

namespace {

std::string describeLocation(SourceLocation location) {
    return "line " + std::to_string(location.line) + ", column " + std::to_string(location.column);
}

// The limit counts raw bytes before escaping, so the result can be longer: 41 control bytes come
// out as 40 four-character escapes plus three dots, 163 characters.
std::string shortened(std::string token) {
    constexpr std::size_t kLimit = 40;
    if (token.size() > kLimit) token = token.substr(0, kLimit) + "...";
    // Control bytes are shown escaped so a message stays one printable line.
    std::string shown;
    // With a signed char, bytes from 0x80 up would be negative, pass the `< 0x20` test and index
    // `hex` out of bounds. As unsigned values they are copied unchanged, so UTF-8 text stays
    // readable.
    for (unsigned char c : token) {
        if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 15];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// The cast is required because the ctype functions are undefined for negative values other than
// EOF.
bool isIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '@'; }
// A dot may continue a name but not begin one, so `a.b` is one token.
bool isIdentifierPart(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '@' || c == '.';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Holds only a view of the source, which must outlive the lexer; tokens get their own copies of
// the text. An object serves for one run(), because the cursor is not rewound.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    // The end token is added even for empty text, so the result has at least one element. The
    // parser's lookahead depends on that.
    std::vector<Token> run() {
        std::vector<Token> tokens;
        for (;;) {
            skipSpaceAndComments();
            Token t;
            // Taken after the skip and before scanning, so it marks the token's first character;
            // string() and punctuation() report errors with it.
            t.location = {line_, column_};
            if (pos_ >= text_.size()) {
                t.kind = Token::Kind::end;
                tokens.push_back(std::move(t));
                return tokens;
            }
            const char c = text_[pos_];
            if (isIdentifierStart(c)) {
                t.kind = Token::Kind::identifier;
                const std::size_t start = pos_;
                while (pos_ < text_.size() && isIdentifierPart(text_[pos_])) advance();
                t.text = std::string(text_.substr(start, pos_ - start));
            } else if (isDigit(c) || (c == '-' && pos_ + 1 < text_.size() &&
                                      (isDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '.')) ||
                       (c == '.' && pos_ + 1 < text_.size() && isDigit(text_[pos_ + 1]))) {
                // Reached for a digit, for `.5`, and for a minus directly before a digit or a dot.
                // In `->` and `-inf` the minus therefore goes to punctuation().
                number(t);
            } else if (c == '"') {
                string(t);
            } else {
                punctuation(t);
            }
            tokens.push_back(std::move(t));
        }
    }

private:
    // Requires pos_ to be inside the text. Columns count bytes: a two-byte UTF-8 character moves
    // the column by 2, a tab by 1.
    void advance() {
        if (text_[pos_] == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        ++pos_;
    }

    void skipSpaceAndComments() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                advance();
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (pos_ < text_.size() && text_[pos_] != '\n') advance();
            } else {
                // A single `/` also ends the skipping; punctuation() then refuses it.
                return;
            }
        }
    }

    // Follows the shape of a number without checking its value. Each run of digits may be empty,
    // so `1e` becomes a floating token, which the parser's conversion refuses.
    void number(Token& t) {
        const std::size_t start = pos_;
        bool floating = false;
        if (text_[pos_] == '-') advance();
        // Hexadecimal is tried first because `e` is a digit there: `0x1e3` is the integer 483, not
        // a number with an exponent. The hexadecimal exponent is marked by `p` instead.
        if (pos_ + 1 < text_.size() && text_[pos_] == '0' && (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X')) {
            advance();
            advance();
            while (pos_ < text_.size() && isHexDigit(text_[pos_])) advance();
            if (pos_ < text_.size() && text_[pos_] == '.') {
                floating = true;
                advance();
                while (pos_ < text_.size() && isHexDigit(text_[pos_])) advance();
            }
            if (pos_ < text_.size() && (text_[pos_] == 'p' || text_[pos_] == 'P')) {
                floating = true;
                advance();
                if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) advance();
                while (pos_ < text_.size() && isDigit(text_[pos_])) advance();
            }
        } else {
            while (pos_ < text_.size() && isDigit(text_[pos_])) advance();
            if (pos_ < text_.size() && text_[pos_] == '.') {
                floating = true;
                advance();
                while (pos_ < text_.size() && isDigit(text_[pos_])) advance();
            }
            if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
                floating = true;
                advance();
                if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) advance();
                while (pos_ < text_.size() && isDigit(text_[pos_])) advance();
            }
        }
        // A number runs into no identifier character ("12abc" is not two tokens).
        while (pos_ < text_.size() && isIdentifierPart(text_[pos_]) && text_[pos_] != '.') advance();
        // `12abc` leaves here as an integer token with that whole text; the parser's conversion
        // stops at `a` and reports the full word.
        t.kind = floating ? Token::Kind::floating : Token::Kind::integer;
        t.text = std::string(text_.substr(start, pos_ - start));
    }

    void string(Token& t) {
        t.kind = Token::Kind::string;
        advance();  // opening quote
        for (;;) {
            // Only a bare newline counts as unterminated. One that follows a backslash takes the
            // escape branch below and becomes part of the string.
            if (pos_ >= text_.size() || text_[pos_] == '\n') {
                throw MilSyntaxError(t.location, "\"" + t.text, "unterminated string");
            }
            const char c = text_[pos_];
            if (c == '"') {
                advance();
                return;
            }
            // A backslash that is the last byte of the text is no escape: it is appended as it
            // stands, and the next pass reports the unterminated string.
            if (c == '\\' && pos_ + 1 < text_.size()) {
                advance();
                const char e = text_[pos_];
                switch (e) {
                    case 'n': t.text += '\n'; break;
                    case 't': t.text += '\t'; break;
                    case 'r': t.text += '\r'; break;
                    case '0': t.text += '\0'; break;
                    default: t.text += e; break;  // \" \\ and anything else stand for themselves
                }
                advance();
                continue;
            }
            t.text += c;
            advance();
        }
    }

    void punctuation(Token& t) {
        const char c = text_[pos_];
        using K = Token::Kind;
        switch (c) {
            case '(': t.kind = K::lparen; break;
            case ')': t.kind = K::rparen; break;
            case '[': t.kind = K::lbracket; break;
            case ']': t.kind = K::rbracket; break;
            case '{': t.kind = K::lbrace; break;
            case '}': t.kind = K::rbrace; break;
            case '<': t.kind = K::less; break;
            case '>': t.kind = K::greater; break;
            case ',': t.kind = K::comma; break;
            case '=': t.kind = K::equals; break;
            case ';': t.kind = K::semicolon; break;
            case '?': t.kind = K::question; break;
            case ':': t.kind = K::colon; break;
            case '-':
                if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
                    t.kind = K::arrow;
                    t.text = "->";
                    advance();
                    advance();
                    return;
                }
                t.kind = K::minus;
                break;
            default: {
                // Take the whole UTF-8 sequence (or one byte) for the message.
                std::size_t length = 1;
                const auto lead = static_cast<unsigned char>(c);
                // The lead byte gives the sequence length: 0xc3 means 2, 0xe2 means 3, 0xf0 means
                // 4. substr() clips a sequence that the end of the text cuts off.
                if (lead >= 0xc0) length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
                throw MilSyntaxError(t.location, std::string(text_.substr(pos_, length)), "unexpected character");
            }
        }
        // Serves the one-character tokens; the arrow has set its own text and returned before this
        // point.
        t.text = std::string(1, c);
        advance();
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    int column_ = 1;
};

}  // namespace

// The base class is initialised before the members, so the message copies `token` before the last
// initialiser moves it. An empty token selects the end-of-program wording, so an error at another
// place must pass some text.
MilSyntaxError::MilSyntaxError(SourceLocation location, std::string token, const std::string& problem)
    : std::runtime_error(describeLocation(location) + ": " + problem +
                         (token.empty() ? std::string(" at the end of the program")
                                        : " at '" + shortened(token) + "'")),
      location_(location),
      token_(shortened(std::move(token))) {}

std::string_view tokenKindName(Token::Kind kind) noexcept {
    using K = Token::Kind;
    switch (kind) {
        case K::end: return "the end of the program";
        case K::identifier: return "a name";
        case K::integer: return "an integer";
        case K::floating: return "a number";
        case K::string: return "a string";
        case K::lparen: return "'('";
        case K::rparen: return "')'";
        case K::lbracket: return "'['";
        case K::rbracket: return "']'";
        case K::lbrace: return "'{'";
        case K::rbrace: return "'}'";
        case K::less: return "'<'";
        case K::greater: return "'>'";
        case K::comma: return "','";
        case K::equals: return "'='";
        case K::semicolon: return "';'";
        case K::arrow: return "'->'";
        case K::question: return "'?'";
        case K::minus: return "'-'";
        case K::colon: return "':'";
    }
    // Reached only for a value outside the enumerators.
    return "a token";
}

std::vector<Token> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace tessarine::ml::mil
