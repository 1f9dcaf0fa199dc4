#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessarine {

/// A model repository on the hub: where a model set lives remotely and under
/// which folder it is cached locally.
///
/// A small value type over the enumeration `Repo::Case`; `Repo::corvelV3` etc.
/// convert implicitly, so `Repo repo = Repo::corvelV3;` and `switch (repo.value())`
/// both read naturally. Immutable; use from any thread.
class Repo {
public:
    enum Case {
        corvelV3,
        corvelV2,
        corvelTdtCtc110m,
        corvelJa,
        corvelCtcZhCn,
        corvelCtc110m,
    };

    constexpr Repo(Case value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

    /// The repository whose identifier is exactly `rawValue`, or none.
    static std::optional<Repo> fromRawValue(std::string_view rawValue) noexcept;
    /// Every case, in declaration order.
    static std::span<const Repo> allCases() noexcept;

    constexpr Case value() const noexcept { return value_; }
    /// The repository identifier on the hub: organisation "/" name.
    std::string rawValue() const;
    /// The case's own name ("corvelV3"), for command lines and messages.
    std::string_view caseName() const noexcept;
    /// Repository name without the organisation.
    std::string name() const;
    /// Identifier used in hub addresses (= rawValue).
    std::string remotePath() const;
    /// Name of the local cache folder.
    std::string folderName() const;
    /// Folder inside the repository that holds the models; none = the root.
    std::optional<std::string> subPath() const;

    friend constexpr bool operator==(Repo a, Repo b) noexcept { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace tessarine
