#include "store/ModelRegistry.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "shared/AppLogger.h"

namespace tessarine::ModelRegistry {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("ModelRegistry");
    return instance;
}

std::mutex& baseURLMutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& baseURLOverride() {
    static std::optional<std::string> value;
    return value;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

/// The address parsed by libcurl's URL parser (absolute, with a scheme), or null.
UrlHandle parseURL(const std::string& text, unsigned int flags = 0) {
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return nullptr;
    return url;
}

std::optional<std::string> urlPart(const UrlHandle& url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

std::string checked(std::string address) {
    if (!parseURL(address)) throw Error::invalidURL(std::move(address));
    return address;
}

std::optional<ProxyEntry> parseProxyURL(const std::string& text, const std::string& type) {
    auto invalid = [&]() -> std::optional<ProxyEntry> {
        logger().warning("Invalid " + type + " proxy URL: " + text);
        return std::nullopt;
    };
    // "proxy.example:3128" without a scheme is the usual spelling on Linux (curl
    // and wget accept it), so a missing scheme reads as http://.
    UrlHandle url = parseURL(text, CURLU_DEFAULT_SCHEME);
    if (!url) return invalid();
    auto host = urlPart(url, CURLUPART_HOST);
    auto port = urlPart(url, CURLUPART_PORT);  // only an explicit port; no scheme default
    if (!host || host->empty() || !port) return invalid();
    int portNumber = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), portNumber);
    if (ec != std::errc() || end != port->data() + port->size()) return invalid();
    logger().info("Configured " + type + " proxy: " + *host + ":" + *port);
    return ProxyEntry{true, *host, portNumber};
}

}  // namespace

Error Error::invalidURL(std::string text) { return Error("Invalid URL construction: " + text, text); }

std::string baseURL() {
    {
        std::lock_guard lock(baseURLMutex());
        if (baseURLOverride()) return *baseURLOverride();
    }
    if (const char* value = std::getenv("REGISTRY_URL")) return value;
    if (const char* value = std::getenv("MODEL_REGISTRY_URL")) return value;
    return std::string(defaultBaseURL);
}

void setBaseURL(std::optional<std::string> url) {
    std::lock_guard lock(baseURLMutex());
    baseURLOverride() = std::move(url);
}

std::string apiModels(std::string_view repoPath, std::string_view apiPath) {
    return checked(baseURL() + "/api/models/" + std::string(repoPath) + "/" + std::string(apiPath));
}

std::string resolveModel(std::string_view repoPath, std::string_view filePath) {
    return checked(baseURL() + "/" + std::string(repoPath) + "/resolve/main/" + std::string(filePath));
}

std::string apiDatasets(std::string_view repoPath, std::string_view apiPath) {
    return checked(baseURL() + "/api/datasets/" + std::string(repoPath) + "/" + std::string(apiPath));
}

std::string resolveDataset(std::string_view repoPath, std::string_view filePath) {
    return checked(baseURL() + "/datasets/" + std::string(repoPath) + "/resolve/main/" + std::string(filePath));
}

std::string resolveDatasetBase(std::string_view repoPath) {
    return baseURL() + "/datasets/" + std::string(repoPath) + "/resolve/main";
}

std::optional<ProxySettings> configureProxySettings() {
    ProxySettings settings;
    if (const char* value = std::getenv("https_proxy")) settings.https = parseProxyURL(value, "HTTPS");
    if (const char* value = std::getenv("http_proxy")) settings.http = parseProxyURL(value, "HTTP");
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

}  // namespace tessarine::ModelRegistry
