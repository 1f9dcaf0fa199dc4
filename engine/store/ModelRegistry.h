#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/Error.h"

namespace tessarine::ModelRegistry {

/// The public model hub, used unless a caller or the environment says otherwise.
inline constexpr std::string_view defaultBaseURL = "https://huggingface.co";

/// An address that could not be built.
class Error final : public tessarine::Error {
public:
    enum class Kind { invalidURL };

    /// "Invalid URL construction: " + the address text.
    static Error invalidURL(std::string text);

    Kind kind() const noexcept { return Kind::invalidURL; }
    /// The address text that failed to parse.
    const std::string& text() const noexcept { return text_; }

private:
    Error(std::string description, std::string text) : tessarine::Error(std::move(description)), text_(std::move(text)) {}
    std::string text_;
};

/// The hub's base address (scheme and host, no trailing slash), in this order:
/// the value last given to setBaseURL; else $REGISTRY_URL; else
/// $MODEL_REGISTRY_URL; else defaultBaseURL. Environment values are used as they
/// are, without trimming or checking (a trailing "/" gives double slashes).
std::string baseURL();
/// Overrides the base address for the whole process; none returns to the
/// environment and the default. Thread-safe.
void setBaseURL(std::optional<std::string> url);

/// base + "/api/models/" + repoPath + "/" + apiPath. Throws Error(invalidURL).
std::string apiModels(std::string_view repoPath, std::string_view apiPath);
/// base + "/" + repoPath + "/resolve/main/" + filePath. Throws Error(invalidURL).
std::string resolveModel(std::string_view repoPath, std::string_view filePath);
/// base + "/api/datasets/" + repoPath + "/" + apiPath. Throws Error(invalidURL).
std::string apiDatasets(std::string_view repoPath, std::string_view apiPath);
/// base + "/datasets/" + repoPath + "/resolve/main/" + filePath. Throws Error(invalidURL).
std::string resolveDataset(std::string_view repoPath, std::string_view filePath);
/// base + "/datasets/" + repoPath + "/resolve/main" (text only, not checked).
std::string resolveDatasetBase(std::string_view repoPath);

/// One proxy of the downloader's network session.
struct ProxyEntry {
    bool enabled = true;
    std::string host;
    int port = 0;
    /// How the proxy is spoken to: "http" (HTTP, CONNECT for https://
    /// addresses; also for proxy addresses written with https://), "socks4",
    /// "socks4a", "socks5" or "socks5h".
    std::string scheme = "http";
    /// Credentials for the proxy, percent-decoded; never logged.
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool operator==(const ProxyEntry&) const = default;
};

/// The proxies for https:// and for http:// addresses.
struct ProxySettings {
    std::optional<ProxyEntry> https;
    std::optional<ProxyEntry> http;
    bool operator==(const ProxySettings&) const = default;
};

/// Reads the proxy for https:// addresses (type "HTTPS") from the first set of
/// $https_proxy, $HTTPS_PROXY, $all_proxy, $ALL_PROXY, and the proxy for
/// http:// addresses (type "HTTP") from the first set of $http_proxy,
/// $all_proxy, $ALL_PROXY ($HTTP_PROXY is not read: CGI servers put a
/// request's "Proxy:" header there, as curl knows too). Each must be an
/// address with a host and an explicit port, optionally with user and password
/// ("http://user:pass@host:port"), the scheme http, https or socks4/4a/5/5h
/// (none means http); anything else is logged as a warning "Invalid <type>
/// proxy URL: <text>" and ignored, a good one is logged as "Configured <type>
/// proxy: host:port". Credentials never appear in the log ("***" stands for
/// them). None when neither gives an entry.
std::optional<ProxySettings> configureProxySettings();

/// The name errors and log lines give the hub: "Hugging Face" for the default
/// hub, else the configured base address without credentials (a mirror).
std::string hubDisplayName();
/// Whether baseURL() is the default hub.
bool isDefaultHub();

}  // namespace tessarine::ModelRegistry
