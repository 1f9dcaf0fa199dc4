#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "store/ModelRegistry.h"

namespace tessarine::DownloadUtils {

/// A response whose body was kept in memory.
struct HubResponse {
    long status = 0;
    std::string body;
};

/// Bytes received so far and bytes expected (0 when the server did not say).
using TransferProgress = std::function<void(std::int64_t written, std::int64_t expected)>;

/// The downloader's HTTP client over libcurl.
///
/// Every request: http and https only (also after redirects, at most 10);
/// a connection or idle-transfer timeout of 1800 s; the proxy for the address's
/// scheme from the session's settings and no other (curl still honours
/// $no_proxy); and, when an access token is set ($HF_TOKEN,
/// $HUGGING_FACE_HUB_TOKEN, $HUGGINGFACEHUB_API_TOKEN, first present wins, read
/// for every request), "Authorization: Bearer <token>" — only when the address is
/// on the configured hub's origin, and libcurl drops it on a redirect to any
/// other host or port. The token is never logged.
///
/// Transport failures throw SystemError (domain "libcurl", curl's code and
/// message); a triggered stop token throws CancellationError. HTTP statuses are
/// returned, not thrown.
///
/// Thread safety: immutable after construction; each call uses its own libcurl
/// handle, so any number of threads may call at once.
class HubSession {
public:
    explicit HubSession(std::optional<ModelRegistry::ProxySettings> proxies);

    /// The process-wide session, made on first use with
    /// ModelRegistry::configureProxySettings().
    static const HubSession& shared();

    /// GETs `url` into memory.
    HubResponse get(const std::string& url, std::stop_token stop = {}) const;

    /// GETs `url` and writes the body to the open file `fd`, calling `progress`
    /// (when given) on the calling thread as bytes arrive. Returns the final
    /// HTTP status. A failed write throws SystemError (domain "POSIX").
    long download(const std::string& url, int fd, const TransferProgress& progress = {},
                  std::stop_token stop = {}) const;

private:
    std::optional<ModelRegistry::ProxySettings> proxies_;
};

/// The access token from the environment, or none.
std::optional<std::string> accessToken();

}  // namespace tessarine::DownloadUtils
