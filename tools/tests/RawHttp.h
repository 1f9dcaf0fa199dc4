#pragma once

#include <cstdint>
#include <string>

namespace vesperly::http {

/// Sends `request` as is to 127.0.0.1:`port` and returns everything the server
/// answered until it closed the connection. For requests no HTTP client would
/// send (malformed heads, unnormalised paths).
std::string exchange(std::uint16_t port, const std::string& request);

/// The status code of a raw response ("HTTP/1.1 403 ..." -> 403), 0 if none.
int statusOf(const std::string& response);

/// The body of a raw response with Content-Length.
std::string bodyOf(const std::string& response);

}  // namespace vesperly::http
