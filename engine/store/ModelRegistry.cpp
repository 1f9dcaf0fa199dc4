#include "store/ModelRegistry.h"

#include <charconv>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "shared/AppLogger.h"
#include "store/UrlParts.h"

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

std::string checked(std::string address) {
    if (!parseUrl(address)) throw Error::invalidURL(std::move(address));
    return address;
}

std::optional<ProxyEntry> parseProxyURL(const std::string& text, const std::string& type) {
    auto invalid = [&]() -> std::optional<ProxyEntry> {
        logger().warning("Invalid " + type + " proxy URL: " + redactCredentials(text));
        return std::nullopt;
    };
    // "proxy.example:3128" without a scheme is the usual spelling on Linux (curl
    // and wget accept it), so a missing scheme reads as http://.
    const auto url = parseUrl(text, true, true);
    if (!url || url->host.empty() || !url->explicitPort) return invalid();
    const std::string& port = *url->explicitPort;
    int portNumber = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc() || end != port.data() + port.size()) return invalid();
    std::string scheme = url->scheme;
    if (scheme == "https") scheme = "http";
    if (scheme != "http" && scheme != "socks4" && scheme != "socks4a" && scheme != "socks5" && scheme != "socks5h") {
        return invalid();
    }
    logger().info("Configured " + type + " proxy: " + url->host + ":" + port);
    return ProxyEntry{true, url->host, portNumber, scheme, url->user, url->password};
}

/// The value of the first of `names` that is set (also when empty).
const char* firstVariable(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name)) return value;
    }
    return nullptr;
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
    if (const char* value = firstVariable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})) {
        settings.https = parseProxyURL(value, "HTTPS");
    }
    if (const char* value = firstVariable({"http_proxy", "all_proxy", "ALL_PROXY"})) {
        settings.http = parseProxyURL(value, "HTTP");
    }
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

bool isDefaultHub() { return baseURL() == defaultBaseURL; }

std::string hubDisplayName() {
    if (isDefaultHub()) return "Hugging Face";
    return redactCredentials(baseURL());
}

}  // namespace tessarine::ModelRegistry
