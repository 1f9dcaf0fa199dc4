#pragma once

#include <chrono>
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
    /// The body was longer than the limit given to get(); the transfer
    /// stopped there and `body` holds only what fitted.
    bool exceededLimit = false;
};

/// What a download wrote.
struct DownloadOutcome {
    long status = 0;
    /// Body bytes written to the file.
    std::int64_t bytes = 0;
    /// The body was longer than the limit given to download(); the transfer
    /// stopped there.
    bool exceededLimit = false;
};

/// Bytes received so far and bytes expected (0 when the server did not say).
using TransferProgress = std::function<void(std::int64_t written, std::int64_t expected)>;

/// The downloader's HTTP client over libcurl.
///
/// Every request: http and https only (also after redirects, at most 10); at
/// most 60 s to connect; a transfer that stays below 1 KiB/s for 120 s fails
/// (a stalled server), with a warning "No data from <origin> for 30 s; ..."
/// logged once when nothing arrives for 30 s (see Timeouts); the proxy for the address's scheme from
/// the session's settings (with its credentials) and no other (curl still
/// honours $no_proxy); and, when an access token is set ($HF_TOKEN,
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
    /// How long requests may wait.
    struct Timeouts {
        std::chrono::seconds connect{60};
        /// A transfer below minimumBytesPerSecond for this long fails.
        std::chrono::seconds stall{120};
        long minimumBytesPerSecond = 1024;
        /// Silence after which the warning about a server that sends nothing is logged.
        std::chrono::seconds stallNotice{30};
    };

    explicit HubSession(std::optional<ModelRegistry::ProxySettings> proxies);
    HubSession(std::optional<ModelRegistry::ProxySettings> proxies, Timeouts timeouts);

    /// The process-wide session, made on first use with
    /// ModelRegistry::configureProxySettings().
    static const HubSession& shared();

    /// GETs `url` into memory, keeping at most `maxBytes` of the (decoded) body.
    HubResponse get(const std::string& url, std::stop_token stop = {},
                    std::size_t maxBytes = std::size_t{64} << 20) const;

    /// GETs `url` and writes the body to the open file `fd`, at most `maxBytes`
    /// bytes of it (none: no limit), calling `progress` (when given) on the
    /// calling thread as bytes arrive. A failed write throws SystemError
    /// (domain "POSIX").
    DownloadOutcome download(const std::string& url, int fd, const TransferProgress& progress = {},
                             std::stop_token stop = {}, std::optional<std::int64_t> maxBytes = std::nullopt) const;

private:
    std::optional<ModelRegistry::ProxySettings> proxies_;
    Timeouts timeouts_;
};

/// The access token from the environment, or none.
std::optional<std::string> accessToken();

}  // namespace tessarine::DownloadUtils
