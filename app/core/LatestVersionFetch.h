#pragma once

#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>
#include <stop_token>

namespace vesperly {

/// Largest version document accepted; anything longer is treated as a broken
/// answer rather than read into memory.
inline constexpr std::size_t kMaxVersionDocumentBytes = 64 * 1024;

/// Fetches the vendor's version document with one GET of `url` (http or https;
/// redirects are followed, but never from https to plain http) and returns its
/// "version" member. The request carries no body and no headers of ours, and
/// nothing is cached between calls.
///
/// Returns std::nullopt when the server cannot be reached, the whole exchange
/// takes longer than `timeout`, the final HTTP status is not 200, or the body is
/// not a JSON object with a string member "version" (other members are ignored).
/// Throws tessarine::CancellationError as soon as `stop` is requested.
///
/// Thread-safety: blocking; call it from a worker thread. Calls on different
/// threads are independent.
std::optional<QString> fetchLatestVersion(const QUrl& url, std::chrono::milliseconds timeout, std::stop_token stop);

}  // namespace vesperly
