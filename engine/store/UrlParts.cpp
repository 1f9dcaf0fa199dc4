#include "store/UrlParts.h"

#include <curl/curl.h>

#include <memory>

namespace tessarine {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::optional<UrlParts> parseUrl(const std::string& address, bool assumeHttp, bool anyScheme) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::nullopt;
    const unsigned int flags = (assumeHttp ? CURLU_DEFAULT_SCHEME : 0U) | (anyScheme ? CURLU_NON_SUPPORT_SCHEME : 0U);
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), flags) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    parts.scheme = lowered(part(url.get(), CURLUPART_SCHEME).value_or(""));
    parts.host = lowered(part(url.get(), CURLUPART_HOST).value_or(""));
    parts.explicitPort = part(url.get(), CURLUPART_PORT);
    parts.port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
    parts.user = part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
    parts.password = part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    return parts;
}

std::string redactCredentials(const std::string& address) {
    const std::size_t schemeEnd = address.find("://");
    const std::size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const std::size_t authorityEnd = address.find_first_of("/?#", start);
    const std::size_t at = address.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
    if (at == std::string::npos || at < start) return address;
    return address.substr(0, start) + "***" + address.substr(at);
}

}  // namespace tessarine
