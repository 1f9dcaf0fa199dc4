#include "core/LatestVersionFetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/Error.h"

namespace vesperly {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

/// Keeps the easy handle registered with the multi handle for its lifetime, so
/// the two are always taken apart in the order libcurl requires.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy), ok_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
    ~Attachment() {
        if (ok_) curl_multi_remove_handle(multi_, easy_);
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    bool ok() const noexcept { return ok_; }

private:
    CURLM* multi_;
    CURL* easy_;
    bool ok_;
};

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t appendBody(char* data, size_t size, size_t count, void* userdata) {
    auto& body = *static_cast<std::string*>(userdata);
    const size_t bytes = size * count;
    // Returning less than was offered makes libcurl fail the transfer.
    if (body.size() + bytes > kMaxVersionDocumentBytes) return 0;
    body.append(data, bytes);
    return bytes;
}

std::optional<QString> versionMember(const std::string& body) {
    const nlohmann::json document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;  // also covers a body that failed to parse
    const auto version = document.find("version");
    if (version == document.end() || !version->is_string()) return std::nullopt;
    return QString::fromStdString(version->get<std::string>());
}

}  // namespace

std::optional<QString> fetchLatestVersion(const QUrl& url, std::chrono::milliseconds timeout, std::stop_token stop) {
    initialiseCurlOnce();
    if (stop.stop_requested()) throw tessarine::CancellationError();

    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return std::nullopt;

    const QByteArray address = url.toEncoded();
    const bool secure = url.scheme() == QLatin1String("https");
    std::string body;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, address.constData());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // A check that starts on https must not be downgraded by a redirect.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Lets a cancelled check end without waiting for a pending name lookup.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);

    const Attachment attachment(multi.get(), e);
    if (!attachment.ok()) return std::nullopt;

    {
        // Wakes the poll below at once when the caller gives up.
        const std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
        int running = 1;
        while (running > 0) {
            if (stop.stop_requested()) throw tessarine::CancellationError();
            if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return std::nullopt;
            if (running > 0 && curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) return std::nullopt;
        }
    }
    if (stop.stop_requested()) throw tessarine::CancellationError();

    CURLcode result = CURLE_FAILED_INIT;
    int remaining = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &remaining)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
    }
    if (result != CURLE_OK) return std::nullopt;

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return std::nullopt;
    return versionMember(body);
}

}  // namespace vesperly
