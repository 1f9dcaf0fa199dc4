// The request head `tessarine models serve` reads from the network, and what
// it does with a parsed one before the mirror sees it: decoding the path and
// escaping the request line for the log (which must then hold printable ASCII
// only).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "HttpRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesperly::http;
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    const auto request = parseRequestHead(head);
    if (!request) return 0;
    (void)percentDecode(request->path);
    (void)request->header("Content-Length");
    for (const std::string& logged : {escapedForLog(request->method), escapedForLog(request->target)}) {
        for (const char c : logged) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();
        }
    }
    return 0;
}
