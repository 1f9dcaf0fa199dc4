#pragma once

#include <exception>
#include <string>

namespace tessarine {

/// Base of every error the engine raises.
///
/// Each typed error (ASRError, ModelError, ...) fixes its human-readable
/// description when it is constructed; `description()` and `what()` return that
/// text unchanged, so callers can show it to a user as is.
class Error : public std::exception {
public:
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

protected:
    explicit Error(std::string description) : description_(std::move(description)) {}

private:
    std::string description_;
};

/// An error reported by the operating system or a system library (errno, libcurl,
/// libsndfile, ...). Its text passes through unchanged; `domain` and `code` say
/// where it came from.
class SystemError final : public Error {
public:
    SystemError(std::string domain, long code, std::string text)
        : Error(std::move(text)), domain_(std::move(domain)), code_(code) {}

    /// An errno value with its strerror text.
    static SystemError fromErrno(int errnoValue);

    const std::string& domain() const noexcept { return domain_; }
    long code() const noexcept { return code_; }

private:
    std::string domain_;
    long code_;
};

/// Raised when a caller's stop token was triggered while work was under way.
class CancellationError final : public Error {
public:
    CancellationError() : Error("The operation was cancelled.") {}
};

/// The description of any exception: an Error's own description, a standard
/// exception's what(), or a generic text for anything else.
std::string describe(const std::exception_ptr& error);

}  // namespace tessarine
