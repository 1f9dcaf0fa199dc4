#pragma once

#include <optional>
#include <string>

namespace tessarine {

/// The parts of an absolute address, as libcurl's URL parser reads them.
struct UrlParts {
    /// Lower case.
    std::string scheme;
    /// Lower case; an IPv6 address in brackets.
    std::string host;
    /// The port as written, if any.
    std::optional<std::string> explicitPort;
    /// The port as written, else the scheme's default ("443" for https).
    std::string port;
    /// The user name and password of the address, percent-decoded, if any.
    std::optional<std::string> user;
    std::optional<std::string> password;
};

/// Parses `address`; none when libcurl does not accept it (no scheme, spaces,
/// bad host...). With `assumeHttp`, an address without a scheme reads as http://;
/// with `anyScheme`, schemes libcurl does not fetch from (socks5://...) parse too.
std::optional<UrlParts> parseUrl(const std::string& address, bool assumeHttp = false, bool anyScheme = false);

/// `address` with the user name and password it carries (between "//" and the
/// "@" before the host) replaced by "***", so it can be logged or shown:
/// "http://alice:secret@proxy:3128" -> "http://***@proxy:3128". Works on text
/// that does not parse as an address too.
std::string redactCredentials(const std::string& address);

}  // namespace tessarine
