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
};

/// Parses `address`; none when libcurl does not accept it (no scheme, spaces,
/// bad host...). With `assumeHttp`, an address without a scheme reads as http://.
std::optional<UrlParts> parseUrl(const std::string& address, bool assumeHttp = false);

}  // namespace tessarine
