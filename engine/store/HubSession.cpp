#include "store/HubSession.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "ProjectVersion.h"
#include "shared/Error.h"
#include "store/UrlParts.h"

namespace tessarine::DownloadUtils {

namespace {

constexpr long kTimeoutSeconds = 1800;

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
/// Scheme, host and port: where a token may go.
std::optional<std::string> originOf(const std::string& address) {
    const auto parts = parseUrl(address);
    if (!parts) return std::nullopt;
    return parts->scheme + "://" + parts->host + ":" + parts->port;
}

/// State shared with libcurl's callbacks. Exceptions must not cross libcurl's C
/// frames, so callbacks park them here and stop the transfer.
struct TransferState {
    std::stop_token stop;
    std::string* body = nullptr;
    int fd = -1;
    int writeErrno = 0;
    const TransferProgress* progress = nullptr;
    curl_off_t lastReported = 0;
    std::exception_ptr callbackError;
};

size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const size_t bytes = size * count;
    if (state->body) {
        try {
            state->body->append(data, bytes);
        } catch (...) {
            state->callbackError = std::current_exception();
            return 0;
        }
        return bytes;
    }
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(state->fd, data + done, bytes - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            state->writeErrno = errno;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return bytes;
}

int progressCallback(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t) {
    auto* state = static_cast<TransferState*>(user);
    if (state->stop.stop_requested()) return 1;
    // libcurl also calls while idle; report only when new bytes arrived.
    if (state->progress && *state->progress && downloadNow > state->lastReported) {
        state->lastReported = downloadNow;
        try {
            (*state->progress)(downloadNow, downloadTotal);
        } catch (...) {
            state->callbackError = std::current_exception();
            return 1;
        }
    }
    return 0;
}

}  // namespace

std::optional<std::string> accessToken() {
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
        if (const char* value = std::getenv(name)) return std::string(value);
    }
    return std::nullopt;
}

HubSession::HubSession(std::optional<ModelRegistry::ProxySettings> proxies) : proxies_(std::move(proxies)) {
    initialiseCurl();
}

const HubSession& HubSession::shared() {
    static const HubSession session(ModelRegistry::configureProxySettings());
    return session;
}

namespace {

long perform(const std::optional<ModelRegistry::ProxySettings>& proxies, const std::string& url,
             TransferState& state) {
    if (state.stop.stop_requested()) throw CancellationError();

    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw SystemError("libcurl", CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* curl = handle.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Explicitly off: a custom Authorization header must never reach another host.
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tessarine/" VESPERLY_VERSION);
    // The timeout bounds waiting, not the whole transfer: a model file of
    // hundreds of megabytes may take longer than 1800 s on a slow line.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    if (state.body) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");

    // Only the configured proxies apply; "" also keeps libcurl from reading the
    // proxy variables on its own.
    const auto parts = parseUrl(url);
    std::string proxy;
    if (proxies && parts) {
        const auto& entry = parts->scheme == "https" ? proxies->https : proxies->http;
        if (entry && entry->enabled) proxy = entry->host + ":" + std::to_string(entry->port);
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const auto origin = originOf(url);
    if (auto token = accessToken(); token && origin && origin == originOf(ModelRegistry::baseURL())) {
        const std::string header = "Authorization: Bearer " + *token;
        headers.reset(curl_slist_append(nullptr, header.c_str()));
        if (!headers) throw std::bad_alloc();
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    }

    const CURLcode result = curl_easy_perform(curl);
    if (state.callbackError) std::rethrow_exception(state.callbackError);
    if (result == CURLE_ABORTED_BY_CALLBACK && state.stop.stop_requested()) throw CancellationError();
    if (result == CURLE_WRITE_ERROR && state.writeErrno != 0) throw SystemError::fromErrno(state.writeErrno);
    if (result != CURLE_OK) {
        throw SystemError("libcurl", result, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace

HubResponse HubSession::get(const std::string& url, std::stop_token stop) const {
    HubResponse response;
    TransferState state;
    state.stop = std::move(stop);
    state.body = &response.body;
    response.status = perform(proxies_, url, state);
    return response;
}

long HubSession::download(const std::string& url, int fd, const TransferProgress& progress,
                          std::stop_token stop) const {
    TransferState state;
    state.stop = std::move(stop);
    state.fd = fd;
    state.progress = &progress;
    return perform(proxies_, url, state);
}

}  // namespace tessarine::DownloadUtils
