#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesperly::http {

struct HttpHeader {
    std::string name;
    /// Without the white space around it.
    std::string value;
};

/// One request as the server received it. A plain value.
struct HttpRequest {
    std::string method;
    /// The request target as sent, e.g. "/a%20b/c?x=1".
    std::string target;
    /// The target up to "?", still percent-encoded.
    std::string path;
    /// What follows "?", without it.
    std::string query;
    /// "HTTP/1.1" or "HTTP/1.0".
    std::string version;
    std::vector<HttpHeader> headers;
    /// The header lines exactly as received (without the line break), for tests
    /// that must see what a client sent byte for byte.
    std::vector<std::string> headerLines;
    std::string body;

    /// The value of the first header with that name (compared without case).
    std::optional<std::string_view> header(std::string_view name) const;
};

/// Decodes %XX escapes; none for a malformed escape or an encoded NUL.
std::optional<std::string> percentDecode(std::string_view text);

/// Parses a request head (the bytes before the blank line, lines ended by
/// CRLF): "METHOD TARGET HTTP/1.x" and header lines "Name: value". None when
/// it is not well-formed, also when the request line holds a control
/// character (a bare line feed, an escape...) or a header line has no name.
std::optional<HttpRequest> parseRequestHead(std::string_view head);

/// `text` safe to write into a line of a log: printable ASCII as it is, a
/// backslash as "\\", every other byte (control characters, escapes, line
/// breaks, non-ASCII) as "\xNN", so a client cannot forge lines or send
/// escape sequences to a terminal.
std::string escapedForLog(std::string_view text);

}  // namespace vesperly::http
