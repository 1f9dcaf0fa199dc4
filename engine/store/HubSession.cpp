/*
 * Runs HTTP GET requests through libcurl, with the body going to memory or to an open file
 * descriptor. get() and download() differ in how they fill a TransferState; perform() then runs
 * the transfer on a fresh handle and passes that state to both callbacks. A callback that stops a
 * transfer records the reason in the state, and perform() turns it into an exception or a plain
 * status once libcurl has returned. The session itself holds only proxies and timeouts, so nothing
 * of one request reaches the next.
 */
#include "store/HubSession.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "ProjectVersion.h"
#include "shared/Error.h"
#include "store/DownloadLogger.h"
#include "store/UrlParts.h"

namespace tessarine::DownloadUtils {

namespace {


// The global setup must be finished before any handle is made. call_once makes other threads wait
// for the first one instead of running it twice.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees the handle on every way out of perform(), including its throws.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
/// Scheme, host and port: where a token may go.
std::optional<std::string> originOf(const std::string& address) {
    const auto parts = parseUrl(address);
    // No origin means no token: perform() sends one only when an origin was found.
    if (!parts) return std::nullopt;
    return parts->scheme + "://" + parts->host + ":" + parts->port;
}

/// State shared with libcurl's callbacks. Exceptions must not cross libcurl's C
/// frames, so callbacks park them here and stop the transfer.
struct TransferState {
    std::stop_token stop;
    // The target of the body: memory when set, otherwise the descriptor fd.
    std::string* body = nullptr;
    int fd = -1;
    // libcurl reports a refused write only as CURLE_WRITE_ERROR, so the cause is kept here for
    // perform().
    int writeErrno = 0;
    const TransferProgress* progress = nullptr;
    curl_off_t lastReported = 0;
    std::exception_ptr callbackError;
    /// Body bytes accepted so far and the most that may be.
    std::int64_t received = 0;
    // None means no limit.
    std::optional<std::int64_t> maxBytes;
    bool exceededLimit = false;
    /// When a byte last arrived, for the stall notice.
    HubSession::Timeouts timeouts;
    std::string origin;
    curl_off_t lastSeen = 0;
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    bool stallNoticed = false;
};

// Returning fewer bytes than were handed over makes libcurl end the transfer with
// CURLE_WRITE_ERROR; each failure path here returns 0 for that.
size_t writeCallback(char* data, size_t size, size_t count, void* user) {
    auto* state = static_cast<TransferState*>(user);
    const size_t bytes = size * count;
    // Compares with the room left rather than adding up, which avoids overflow. With a limit of
    // 1000 and 900 received, a block of 100 passes, while one of 101 is refused whole and received
    // stays at 900.
    if (state->maxBytes && static_cast<std::int64_t>(bytes) > *state->maxBytes - state->received) {
        state->exceededLimit = true;
        return 0;
    }
    state->received += static_cast<std::int64_t>(bytes);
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
    // write() may take only part of the block, so the rest is offered again until all of it is
    // out.
    while (done < bytes) {
        const ssize_t n = ::write(state->fd, data + done, bytes - done);
        if (n < 0) {
            // Interrupted by a signal before anything was written; the same bytes are tried again.
            if (errno == EINTR) continue;
            state->writeErrno = errno;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return bytes;
}

// A nonzero return aborts the transfer. libcurl also calls this while no data flows, which is what
// lets a stop request or the silence notice work against a server that sends nothing.
int progressCallback(void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t) {
    auto* state = static_cast<TransferState*>(user);
    if (state->stop.stop_requested()) return 1;
    const auto now = std::chrono::steady_clock::now();
    // Any change in the count restarts the silence clock. stallNoticed is not reset, so a request
    // warns once even if it falls silent again.
    if (downloadNow != state->lastSeen) {
        state->lastSeen = downloadNow;
        state->lastActivity = now;
    } else if (!state->stallNoticed && now - state->lastActivity >= state->timeouts.stallNotice) {
        state->stallNoticed = true;
        const HubSession::Timeouts& t = state->timeouts;
        downloadLogger().warning("No data from " + state->origin + " for " + std::to_string(t.stallNotice.count()) +
                                 " s; giving up if it stays below " + std::to_string(t.minimumBytesPerSecond) +
                                 " bytes/s for " + std::to_string(t.stall.count()) + " s");
    }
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

HubSession::HubSession(std::optional<ModelRegistry::ProxySettings> proxies)
    : HubSession(std::move(proxies), Timeouts{}) {}

HubSession::HubSession(std::optional<ModelRegistry::ProxySettings> proxies, Timeouts timeouts)
    : proxies_(std::move(proxies)), timeouts_(timeouts) {
    // Done in the constructor, so no session can make a handle before libcurl is set up.
    initialiseCurl();
}

const HubSession& HubSession::shared() {
    // Initialised once, even when several threads arrive together. The proxy settings are
    // therefore fixed at first use, unlike the token, which perform() reads anew.
    static const HubSession session(ModelRegistry::configureProxySettings());
    return session;
}

namespace {

// Runs one request and returns its HTTP status, error statuses included. Limits and byte counts
// are left in state for the caller to read.
long perform(const std::optional<ModelRegistry::ProxySettings>& proxies, const std::string& url,
             TransferState& state) {
    // A request that is already stopped opens no connection.
    if (state.stop.stop_requested()) throw CancellationError();

    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) throw SystemError("libcurl", CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
    CURL* curl = handle.get();
    // Zeroed so that the error path can tell whether libcurl wrote a message.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    // Keeps libcurl from using signals for its timeouts, which would be unsafe with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Explicitly off: a custom Authorization header must never reach another host.
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tessarine/" VESPERLY_VERSION);
    // The timeouts bound waiting, not the whole transfer: a model file of
    // hundreds of megabytes may take an hour on a slow line, but a server that
    // stops sending must not hold the download for long.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(state.timeouts.connect.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, state.timeouts.minimumBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(state.timeouts.stall.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    // libcurl leaves the progress callback off by default; without this line neither stopping nor
    // the silence notice would work.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progressCallback);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    // Only in-memory bodies ask for an encoding. A file body is written as it is sent, so its byte
    // count can be compared with a listed size.
    if (state.body) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");

    // Only the configured proxies apply; "" also keeps libcurl from reading the
    // proxy variables on its own.
    const auto parts = parseUrl(url);
    if (parts) state.origin = parts->scheme + "://" + parts->host + ":" + parts->port;
    std::string proxy;
    if (proxies && parts) {
        // Chosen by the scheme of the requested address, not by that of the proxy.
        const auto& entry = parts->scheme == "https" ? proxies->https : proxies->http;
        if (entry && entry->enabled) {
            proxy = entry->scheme + "://" + entry->host + ":" + std::to_string(entry->port);
            if (entry->username) curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, entry->username->c_str());
            if (entry->password) curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, entry->password->c_str());
            // Lets libcurl choose among the login methods the proxy offers.
            if (entry->username || entry->password) curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        }
    }
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    const auto origin = originOf(url);
    // The test of origin itself matters: two empty optionals compare equal, so without it two
    // unreadable addresses would count as the same origin.
    if (auto token = accessToken(); token && origin && origin == originOf(ModelRegistry::baseURL())) {
        const std::string header = "Authorization: Bearer " + *token;
        // libcurl copies the header text but not the list, so headers must stay alive until the
        // transfer has ended.
        headers.reset(curl_slist_append(nullptr, header.c_str()));
        if (!headers) throw std::bad_alloc();
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    }

    const CURLcode result = curl_easy_perform(curl);
    // Comes first because libcurl's own code would only say that a callback stopped the transfer,
    // hiding the real exception.
    if (state.callbackError) std::rethrow_exception(state.callbackError);
    if (result == CURLE_ABORTED_BY_CALLBACK && state.stop.stop_requested()) throw CancellationError();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Passing the limit is a result, not an exception: the caller gets the status and can judge an
    // HTTP error before the length.
    if (result == CURLE_WRITE_ERROR && state.exceededLimit) return status;
    if (result == CURLE_WRITE_ERROR && state.writeErrno != 0) throw SystemError::fromErrno(state.writeErrno);
    if (result != CURLE_OK) {
        // The buffer holds the more specific text when there is one; otherwise the general text
        // for the code is used.
        throw SystemError("libcurl", result, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result));
    }
    return status;
}

}  // namespace

HubResponse HubSession::get(const std::string& url, std::stop_token stop, std::size_t maxBytes) const {
    HubResponse response;
    TransferState state;
    state.stop = std::move(stop);
    state.body = &response.body;
    state.timeouts = timeouts_;
    // Clamped because a larger size_t would turn negative in the conversion, and a negative limit
    // would refuse the first block.
    state.maxBytes = static_cast<std::int64_t>(std::min<std::size_t>(maxBytes, INT64_MAX));
    response.status = perform(proxies_, url, state);
    response.exceededLimit = state.exceededLimit;
    return response;
}

// Writes from the descriptor's current position and neither rewinds nor closes it; that stays with
// the caller.
DownloadOutcome HubSession::download(const std::string& url, int fd, const TransferProgress& progress,
                                     std::stop_token stop, std::optional<std::int64_t> maxBytes) const {
    TransferState state;
    state.stop = std::move(stop);
    state.fd = fd;
    state.progress = &progress;
    state.timeouts = timeouts_;
    state.maxBytes = maxBytes;
    DownloadOutcome outcome;
    outcome.status = perform(proxies_, url, state);
    // Equals the bytes written, since a failed write has already thrown out of perform().
    outcome.bytes = state.received;
    outcome.exceededLimit = state.exceededLimit;
    return outcome;
}

}  // namespace tessarine::DownloadUtils
