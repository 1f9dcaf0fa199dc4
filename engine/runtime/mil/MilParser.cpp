/*
 * Builds a Program from MIL text by recursive descent over a token list that is complete before
 * parsing starts. Each grammar rule has a method that consumes exactly its own tokens and returns
 * the finished piece, choosing its branch from the current token and at most one more. The methods
 * share a cursor and a nesting counter. Literals are read under the guidance of their type, which
 * is parsed first and decides how the contents are stored. The first error throws and ends the
 * parse, so no partial program is returned.
 */
#include "runtime/mil/MilParser.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <strings.h>

namespace tessarine::ml::mil {

namespace {

using K = Token::Kind;

// Bounds recursion, so that deeply nested input ends in a syntax error instead of exhausting the
// stack.
constexpr int kMaxDepth = 64;

// These words must match the branches in type(): startsLiteral() uses them to decide that a `<`
// should follow.
bool isCompositeTypeName(std::string_view name) {
    return name == "tensor" || name == "list" || name == "tuple" || name == "dict" || name == "state";
}

// The views need not end in a null byte, so the comparison is bounded by the length, and the size
// test comes first. Without it `inf` would match the start of `infinity`.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Tokenizing happens in the constructor, so an unterminated string near the end is reported before
// a grammar error near the start.
class Parser {
public:
    explicit Parser(std::string_view text) : tokens_(tokenize(text)) {}

    Program program() {
        Program p;
        expectKeyword("program");
        expect(K::lparen);
        const Token& version = peek();
        if (version.kind != K::integer && version.kind != K::floating) fail("expected the program version");
        // Kept as written rather than converted, so `1.0` does not turn into `1`.
        p.version = next().text;
        expect(K::rparen);
        if (at(K::lbracket)) p.attributes = attributes();
        expect(K::lbrace);
        while (!at(K::rbrace)) p.functions.push_back(function());
        expect(K::rbrace);
        if (!at(K::end)) fail("expected the end of the program");
        return p;
    }

private:
    // ---- tokens ----
    const Token& peek(std::size_t ahead = 0) const {
        // Looking past the end yields the end token. The subtraction relies on tokens_ being
        // non-empty, which tokenize() ensures.
        const std::size_t i = std::min(pos_ + ahead, tokens_.size() - 1);
        return tokens_[i];
    }
    bool at(K kind) const { return peek().kind == kind; }
    bool atIdentifier(std::string_view text) const { return at(K::identifier) && peek().text == text; }
    // Returns the consumed token, not the new current one. The cursor stays on the end token, so
    // repeated calls cannot run off the list.
    const Token& next() {
        const Token& t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size()) ++pos_;
        return t;
    }
    // Blames the current token, so it has to be called before next() consumes the wrong one.
    [[noreturn]] void fail(const std::string& problem) const {
        const Token& t = peek();
        // The quotes keep an empty string literal from looking like the empty text that stands for
        // the end of the program.
        std::string shown = t.kind == K::string ? "\"" + t.text + "\"" : t.text;
        throw MilSyntaxError(t.location, t.kind == K::end ? std::string() : shown, problem);
    }
    const Token& expect(K kind) {
        if (!at(kind)) fail("expected " + std::string(tokenKindName(kind)));
        return next();
    }
    // Keywords are ordinary identifiers to the lexer, so `program` and `func` are special only
    // where the grammar asks for them.
    void expectKeyword(std::string_view word) {
        if (!atIdentifier(word)) fail("expected '" + std::string(word) + "'");
        next();
    }
    std::string identifier(std::string_view what) {
        if (!at(K::identifier)) fail("expected " + std::string(what));
        return next().text;
    }
    bool accept(K kind) {
        if (!at(kind)) return false;
        next();
        return true;
    }

    // Counts one nesting level for as long as the object lives, including when an exception
    // unwinds the stack. Copying is disabled because a second destructor would lower the count
    // twice.
    struct DepthGuard {
        explicit DepthGuard(Parser& p) : parser(p) {
            // When this throws, the destructor does not run and the count stays raised; that has
            // no effect, since the error ends the parse.
            if (++parser.depth_ > kMaxDepth) parser.fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        ~DepthGuard() { --parser.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;
        Parser& parser;
    };

    // ---- functions and blocks ----
    Function function() {
        Function f;
        // Read before the keyword is consumed, so it points at `func`.
        f.location = peek().location;
        expectKeyword("func");
        f.name = identifier("a function name");
        if (accept(K::less)) {
            f.opset = identifier("an opset name");
            expect(K::greater);
        }
        f.inputs = parameters();
        if (at(K::lbracket)) f.attributes = attributes();
        f.body = blockBody();
        // Replaces the position of the opening brace with that of `func`. The parameters are held
        // in f.inputs, and the body's own input list is left empty.
        f.body.location = f.location;
        f.body.inputs.clear();
        accept(K::semicolon);
        return f;
    }

    /// `( type name, ... )`
    std::vector<NamedType> parameters() {
        std::vector<NamedType> list;
        expect(K::lparen);
        if (!at(K::rparen)) {
            do {
                list.push_back(namedType());
            } while (accept(K::comma));
        }
        expect(K::rparen);
        return list;
    }

    NamedType namedType() {
        NamedType n;
        n.location = peek().location;
        n.type = type();
        // The position that stays is that of the name: for `tensor<int32, [2]> x` it points at
        // `x`.
        n.location = peek().location;
        n.name = identifier("a value name");
        return n;
    }

    /// `{ operations } -> (names)`
    Block blockBody() {
        // Blocks recurse through operation(), which calls back here for nested blocks, so the
        // guard limits how deeply control flow can nest.
        DepthGuard guard(*this);
        Block b;
        b.location = peek().location;
        expect(K::lbrace);
        // Text that breaks off inside a block does not loop here: at the end token operation()
        // asks for a type and fails.
        while (!at(K::rbrace)) {
            // Lets extra semicolons stand between operations.
            if (accept(K::semicolon)) continue;
            b.operations.push_back(operation());
        }
        expect(K::rbrace);
        expect(K::arrow);
        b.outputsLocation = peek().location;
        expect(K::lparen);
        if (!at(K::rparen)) {
            do {
                b.outputs.push_back(identifier("the name of a returned value"));
            } while (accept(K::comma));
        }
        expect(K::rparen);
        return b;
    }

    Operation operation() {
        Operation op;
        op.location = peek().location;
        // A type cannot begin with a parenthesis, so this token alone tells the wrapped form of
        // the outputs from the bare one. Both forms need at least one output.
        if (accept(K::lparen)) {
            do {
                op.outputs.push_back(namedType());
            } while (accept(K::comma));
            expect(K::rparen);
        } else {
            do {
                op.outputs.push_back(namedType());
            } while (accept(K::comma));
        }
        expect(K::equals);
        // From here on the position is that of the operation name instead of its first output.
        op.location = peek().location;
        op.type = identifier("an operation name");
        expect(K::lparen);
        if (!at(K::rparen)) {
            do {
                // The reference remains valid after identifier() moves on, because tokens_ is not
                // changed while parsing.
                const Token& key = peek();
                std::string name = identifier("an argument name");
                // Checked before the value is read, so the error points at the second use of the
                // name.
                for (const auto& existing : op.inputs) {
                    if (existing.first == name) {
                        throw MilSyntaxError(key.location, name, "argument given twice");
                    }
                }
                expect(K::equals);
                // std::move() here only passes a reference, and the string is moved inside
                // emplace_back after argument() has returned, so the order in which the two
                // arguments are evaluated does not matter.
                op.inputs.emplace_back(std::move(name), argument());
            } while (accept(K::comma));
        }
        expect(K::rparen);
        if (at(K::lbracket)) op.attributes = attributes();
        // Nested blocks (control flow): `{ ... } -> (...)`, optionally with block
        // inputs in parentheses first.
        while (at(K::lbrace) || at(K::lparen)) {
            std::vector<NamedType> inputs;
            // Input types are read before the block and attached afterwards, because blockBody()
            // starts at the brace.
            if (at(K::lparen)) inputs = parameters();
            Block b = blockBody();
            b.inputs = std::move(inputs);
            op.blocks.push_back(std::move(b));
        }
        // Required even after a nested block, unlike the semicolon after a function.
        if (!accept(K::semicolon)) fail("expected ';' after the operation");
        return op;
    }

    Argument argument() {
        Argument a;
        if (at(K::lparen)) {
            next();
            // Keeps `(x)` apart from `x`, since both hold a single binding. `()` gives a list with
            // no bindings.
            a.list = true;
            if (!at(K::rparen)) {
                do {
                    a.bindings.push_back(binding());
                } while (accept(K::comma));
            }
            expect(K::rparen);
            return a;
        }
        a.bindings.push_back(binding());
        return a;
    }

    Binding binding() {
        Binding b;
        b.location = peek().location;
        // The literal test must come first: type names are identifiers too, and the other branch
        // would take the `tensor` of `tensor<...>(...)` as a value name.
        if (startsLiteral()) {
            b.value = literal();
        } else {
            b.name = identifier("a value name or a literal");
        }
        return b;
    }

    std::vector<std::pair<std::string, Literal>> attributes() {
        std::vector<std::pair<std::string, Literal>> list;
        expect(K::lbracket);
        if (!at(K::rbracket)) {
            do {
                const Token& key = peek();
                std::string name = identifier("an attribute name");
                for (const auto& existing : list) {
                    if (existing.first == name) throw MilSyntaxError(key.location, name, "attribute given twice");
                }
                expect(K::equals);
                // Attributes take literals only; unlike an argument, they cannot refer to a named
                // value.
                if (!startsLiteral()) fail("expected a literal value");
                list.emplace_back(std::move(name), literal());
            } while (accept(K::comma));
        }
        expect(K::rbracket);
        return list;
    }

    // ---- types ----
    bool startsLiteral() const {
        if (!at(K::identifier)) return false;
        const std::string& word = peek().text;
        // Looks at two tokens and consumes none. A type word counts as a literal only with its `<`
        // or `(` behind it, so a value that happens to be called `list` can still be passed by
        // name.
        if (isCompositeTypeName(word)) return peek(1).kind == K::less;
        return dtypeFromName(word).has_value() && peek(1).kind == K::lparen;
    }

    ValueType type() {
        // Each type inside another takes one more level, and the level is given back when the
        // inner type has been read.
        DepthGuard guard(*this);
        if (!at(K::identifier)) fail("expected a type");
        const std::string word = peek().text;
        if (word == "tensor") {
            next();
            expect(K::less);
            ValueType t;
            t.kind = ValueType::Kind::tensor;
            t.dtype = dtype();
            expect(K::comma);
            expect(K::lbracket);
            // `[]` is accepted and leaves the dimensions empty.
            if (!at(K::rbracket)) {
                do {
                    t.dims.push_back(dim());
                } while (accept(K::comma));
            }
            expect(K::rbracket);
            expect(K::greater);
            return t;
        }
        if (word == "list") {
            next();
            expect(K::less);
            ValueType t;
            t.kind = ValueType::Kind::list;
            t.elements.push_back(type());
            // The length is optional: `list<T>` leaves the default, while `list<T, 4>` and
            // `list<T, ?>` go through dim().
            if (accept(K::comma)) t.length = dim();
            expect(K::greater);
            return t;
        }
        if (word == "tuple") {
            next();
            expect(K::less);
            ValueType t;
            t.kind = ValueType::Kind::tuple;
            if (!at(K::greater)) {
                do {
                    t.elements.push_back(type());
                } while (accept(K::comma));
            }
            expect(K::greater);
            return t;
        }
        if (word == "dict") {
            next();
            expect(K::less);
            ValueType t;
            t.kind = ValueType::Kind::dict;
            // The order is fixed: element 0 is the key type and element 1 the value type, as
            // dictContents() expects.
            t.elements.push_back(type());
            expect(K::comma);
            t.elements.push_back(type());
            expect(K::greater);
            return t;
        }
        if (word == "state") {
            next();
            expect(K::less);
            ValueType t;
            t.kind = ValueType::Kind::state;
            t.elements.push_back(type());
            expect(K::greater);
            return t;
        }
        return ValueType::scalar(dtype());
    }

    DType dtype() {
        if (!at(K::identifier)) fail("expected an element type");
        auto found = dtypeFromName(peek().text);
        // Tested before next(), so the message names the unknown word itself.
        if (!found) fail("unknown element type");
        next();
        return *found;
    }

    Dim dim() {
        Dim d;
        // A question mark returns the Dim in its default state, with neither symbol nor size set
        // here.
        if (accept(K::question)) return d;
        if (at(K::identifier)) {
            d.symbol = next().text;
            return d;
        }
        if (!at(K::integer)) fail("expected a dimension");
        const std::string& text = peek().text;
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole token must be a decimal number. `0x10` stops after the `0` and is refused, as
        // are `-1` and values beyond int64. The token is consumed only afterwards, so the error
        // points at it.
        if (ec != std::errc() || end != text.data() + text.size() || value < 0) fail("expected a dimension");
        next();
        d.size = value;
        return d;
    }

    // ---- literals ----
    Literal literal() {
        // A full literal inside a list costs two levels, one here and one in item().
        DepthGuard guard(*this);
        Literal lit;
        lit.location = peek().location;
        // The type comes first because it decides how the text between the parentheses is read.
        lit.type = type();
        expect(K::lparen);
        if (at(K::identifier) && equalsIgnoringCase(peek().text, "BLOBFILE")) {
            if (!lit.type.isTensor()) fail("only tensors are stored in the weight file");
            lit.blob = blobFile();
        } else {
            literalContents(lit);
        }
        expect(K::rparen);
        return lit;
    }

    BlobReference blobFile() {
        next();  // BLOBFILE
        expect(K::lparen);
        BlobReference ref;
        bool havePath = false, haveOffset = false;
        // The keys may come in either order; the two flags record which were seen, so an offset of
        // 0 still counts as given.
        do {
            const std::string key = identifier("'path' or 'offset'");
            expect(K::equals);
            if (key == "path") {
                ref.path = stringArgument();
                havePath = true;
            } else if (key == "offset") {
                ref.offset = offsetArgument();
                haveOffset = true;
            } else {
                fail("expected 'path' or 'offset'");
            }
        } while (accept(K::comma));
        if (!havePath || !haveOffset) fail("BLOBFILE needs both a path and an offset");
        expect(K::rparen);
        return ref;
    }

    std::string stringArgument() {
        if (at(K::string)) return next().text;
        // Besides a bare string, a typed literal that holds one string is accepted.
        if (!startsLiteral()) fail("expected a string");
        const Literal lit = literal();
        auto text = lit.stringValue();
        if (!text) throw MilSyntaxError(lit.location, "path", "expected a string scalar");
        return *text;
    }

    std::uint64_t offsetArgument() {
        // A bare integer may use the full uint64 range. The typed form below passes through int64,
        // where values from 2^63 up appear negative and are refused.
        if (at(K::integer)) return unsignedValue(next());
        if (!startsLiteral()) fail("expected an offset");
        const Literal lit = literal();
        const auto* values = lit.integers();
        if (!lit.type.isScalar() || values == nullptr || values->size() != 1 || values->front() < 0) {
            throw MilSyntaxError(lit.location, "offset", "expected a non-negative integer scalar");
        }
        return static_cast<std::uint64_t>(values->front());
    }

    std::uint64_t unsignedValue(const Token& t) const {
        std::uint64_t value = 0;
        // from_chars accepts no minus sign for an unsigned type, so `-8` fails at its first
        // character.
        const auto [end, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), value);
        if (ec != std::errc() || end != t.text.data() + t.text.size()) {
            throw MilSyntaxError(t.location, t.text, "expected a non-negative integer");
        }
        return value;
    }

    /// The part of a literal between its parentheses, for `lit.type`.
    void literalContents(Literal& lit) {
        switch (lit.type.kind) {
            case ValueType::Kind::tensor: tensorContents(lit); return;
            case ValueType::Kind::dict: dictContents(lit); return;
            case ValueType::Kind::list:
            case ValueType::Kind::tuple: sequenceContents(lit); return;
            case ValueType::Kind::state: fail("a state has no literal form");
        }
    }

    // Picks the storage from the element type first, because element() decides how to read a token
    // by the vector that is held.
    void tensorContents(Literal& lit) {
        const DType dt = lit.type.dtype;
        if (dt == DType::string) {
            lit.elements = std::vector<std::string>();
        } else if (isFloat(dt)) {
            lit.elements = std::vector<double>();
        } else {
            lit.elements = std::vector<std::int64_t>();
        }
        std::size_t count = 0;
        if (!at(K::rparen)) count = elements(lit, 0);
        const std::int64_t expected = lit.type.elementCount();
        // A negative expected count skips the check. Only the total is compared, not the bracket
        // layout: for four elements `[[1, 2], [3, 4]]` and `[1, 2, 3, 4]` both pass, while `[1, 2,
        // 3]` is an error.
        if (expected >= 0 && static_cast<std::int64_t>(count) != expected) {
            throw MilSyntaxError(lit.location, lit.type.toString(),
                                 "literal has " + std::to_string(count) + " elements, its type needs " +
                                     std::to_string(expected));
        }
    }

    /// A scalar element or a bracketed (nested) list of them; returns how many were read.
    std::size_t elements(Literal& lit, int depth) {
        // Brackets recurse without a DepthGuard, so they carry their own depth, starting at 0 for
        // each tensor.
        if (depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        if (!accept(K::lbracket)) {
            element(lit);
            return 1;
        }
        std::size_t count = 0;
        if (!at(K::rbracket)) {
            do {
                // Adds up the leaves: `[[1, 2], [3]]` gives 2 + 1 = 3.
                count += elements(lit, depth + 1);
            } while (accept(K::comma));
        }
        expect(K::rbracket);
        return count;
    }

    void element(Literal& lit) {
        const DType dt = lit.type.dtype;
        const Token& t = peek();
        if (auto* strings = std::get_if<std::vector<std::string>>(&lit.elements)) {
            if (!at(K::string)) fail("expected a string");
            strings->push_back(next().text);
            return;
        }
        if (auto* floats = std::get_if<std::vector<double>>(&lit.elements)) {
            floats->push_back(floatingValue());
            return;
        }
        auto& ints = std::get<std::vector<std::int64_t>>(lit.elements);
        // Booleans are stored as 1 and 0 among the integers. The words are case-sensitive, and a
        // plain integer is accepted for a boolean as well.
        if (dt == DType::boolean && at(K::identifier) && (t.text == "true" || t.text == "false")) {
            ints.push_back(t.text == "true" ? 1 : 0);
            next();
            return;
        }
        if (!at(K::integer)) fail(dt == DType::boolean ? "expected true or false" : "expected an integer");
        ints.push_back(integerValue(next()));
    }

    // Reads the magnitude as unsigned and applies the sign afterwards, so the smallest int64 can
    // be read although its magnitude does not fit in int64.
    std::int64_t integerValue(const Token& t) const {
        std::string_view text = t.text;
        const bool negative = !text.empty() && text.front() == '-';
        if (negative) text.remove_prefix(1);
        int base = 10;
        // Needs at least one character after the prefix; a bare `0x` is read as decimal, stops at
        // the `x` and counts as malformed.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text.remove_prefix(2);
        }
        std::uint64_t magnitude = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
        if (ec != std::errc() || end != text.data() + text.size()) {
            throw MilSyntaxError(t.location, t.text, "malformed integer");
        }
        // uint64 values above the int64 range keep their bits (offsets, masks).
        if (negative) {
            // The limit is 2^63, one more than the largest int64, because -2^63 is a valid value.
            if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                throw MilSyntaxError(t.location, t.text, "integer out of range");
            }
            // Unsigned subtraction wraps instead of overflowing: magnitude 5 becomes 2^64 - 5,
            // which is -5 as int64.
            return magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
        }
        // For example, `0xffffffffffffffff` is stored as -1.
        return static_cast<std::int64_t>(magnitude);
    }

    double floatingValue() {
        bool negative = false;
        // The lexer joins a minus only to a digit or a dot, so `-inf` and `- 1.5` arrive here as
        // two tokens.
        if (at(K::minus)) {
            next();
            negative = true;
        }
        const Token& t = peek();
        if (at(K::identifier)) {
            double v = 0.0;
            if (equalsIgnoringCase(t.text, "inf") || equalsIgnoringCase(t.text, "infinity")) {
                v = std::numeric_limits<double>::infinity();
            } else if (equalsIgnoringCase(t.text, "nan")) {
                v = std::numeric_limits<double>::quiet_NaN();
            } else {
                fail("expected a number");
            }
            next();
            return negative ? -v : v;
        }
        if (!at(K::integer) && !at(K::floating)) fail("expected a number");
        std::string_view text = t.text;
        if (!text.empty() && text.front() == '-') {
            // Flips the sign rather than setting it, so `- -1.5` is 1.5. Dropping the minus also
            // lets the hexadecimal test below see the `0x` at the front.
            negative = !negative;
            text.remove_prefix(1);
        }
        double value = 0.0;
        std::from_chars_result result{};
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            // from_chars takes hexadecimal digits without a prefix: `0x1.8p-3` is passed on as
            // `1.8p-3` and gives 1.5 / 8 = 0.1875.
            text.remove_prefix(2);
            result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::hex);
        } else {
            result = std::from_chars(text.data(), text.data() + text.size(), value);
        }
        // Out of range is not an error: the value saturates as the element type would.
        if ((result.ec != std::errc() && result.ec != std::errc::result_out_of_range) ||
            result.ptr != text.data() + text.size() || text.empty()) {
            throw MilSyntaxError(t.location, t.text, "malformed number");
        }
        next();
        return negative ? -value : value;
    }

    // Reads `{{key, value}, ...}` into one flat list, with pair i at positions 2i and 2i + 1. Keys
    // are not compared with each other.
    void dictContents(Literal& lit) {
        if (lit.type.elements.size() != 2) fail("malformed dictionary type");
        // Nothing before the closing parenthesis or the next comma means an empty dictionary; that
        // token is left for the caller.
        if (at(K::rparen) || at(K::comma)) return;
        expect(K::lbrace);
        if (!at(K::rbrace)) {
            do {
                expect(K::lbrace);
                lit.items.push_back(item(lit.type.elements[0]));
                expect(K::comma);
                lit.items.push_back(item(lit.type.elements[1]));
                expect(K::rbrace);
            } while (accept(K::comma));
        }
        expect(K::rbrace);
    }

    void sequenceContents(Literal& lit) {
        const bool tuple = lit.type.kind == ValueType::Kind::tuple;
        // The items may come wrapped in one more pair of parentheses or brackets
        // (`tuple<...>((a, b))`, `list<tensor<int32, [2]>, ?>([[1, 1], [2, 2]])`).
        K close = K::end;
        if (at(K::lparen)) {
            close = K::rparen;
        } else if (at(K::lbracket) && (!isTensorElementList(lit) || peek(1).kind == K::lbracket)) {
            close = K::rbracket;
        }
        if (close != K::end) next();
        // Without a wrapper the list runs up to the caller's parenthesis, which is not consumed
        // here. K::end serves as the mark for no wrapper.
        const K stop = close == K::end ? K::rparen : close;
        std::size_t index = 0;
        if (!at(stop)) {
            do {
                // Must precede the lookup below, which would otherwise index past the tuple's
                // element types.
                if (tuple && index >= lit.type.elements.size()) fail("more items than the tuple type has");
                if (lit.type.elements.empty()) fail("malformed list type");
                // Tuple items each have their own type, while the items of a list share the first.
                // The reference stays valid because only lit.items grows.
                const ValueType& itemType = tuple ? lit.type.elements[index] : lit.type.elements.front();
                lit.items.push_back(item(itemType));
                ++index;
            } while (accept(K::comma));
        }
        // `tuple<...>()` is an empty value of the tuple type.
        if (tuple && index != 0 && index != lit.type.elements.size()) fail("fewer items than the tuple type has");
        if (close != K::end) expect(close);
    }

    bool isTensorElementList(const Literal& lit) const {
        // list<tensor<...>, n>([1, 2], [3, 4]): the brackets belong to the items.
        return lit.type.kind == ValueType::Kind::list && !lit.type.elements.empty() &&
               lit.type.elements.front().isTensor() && !lit.type.elements.front().isScalar();
    }

    /// One item of a list, tuple or dictionary: a full literal, or the contents
    /// of one for the declared item type.
    Literal item(const ValueType& itemType) {
        DepthGuard guard(*this);
        // A full literal keeps the type it states, which is not compared with the declared one;
        // bare contents take the declared type.
        if (startsLiteral()) return literal();
        Literal lit;
        lit.location = peek().location;
        lit.type = itemType;
        switch (itemType.kind) {
            case ValueType::Kind::tensor: tensorContents(lit); break;
            case ValueType::Kind::dict: dictContents(lit); break;
            case ValueType::Kind::list:
            case ValueType::Kind::tuple:
                // Consumes the item's own parentheses, so in `(1, 2), (3, 4)` the inner call stops
                // at the first `)` and the comma after it separates the outer items.
                if (accept(K::lparen)) {
                    sequenceContents(lit);
                    expect(K::rparen);
                } else {
                    sequenceContents(lit);
                }
                break;
            case ValueType::Kind::state: fail("a state has no literal form");
        }
        return lit;
    }

    // Not modified after construction, which keeps the references from peek() and next() valid
    // while the cursor moves.
    std::vector<Token> tokens_;
    // Stays on an existing token, at the latest the end token.
    std::size_t pos_ = 0;
    // Shared by blocks, types, literals and items, so mixed nesting counts against one limit.
    int depth_ = 0;
};

}  // namespace

Program parseProgram(std::string_view text) { return Parser(text).program(); }

}  // namespace tessarine::ml::mil
