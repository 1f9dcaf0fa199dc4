#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "store/CorvelEncoderPrecision.h"
#include "store/Repo.h"

namespace tessarine {

/// A version of the Corvel TDT model set, with the constants the decoder and the
/// recognition pipeline read and the repositories it comes from.
/// Immutable; use from any thread.
class AsrModelVersion {
public:
    enum Case { v2, v3, tdtCtc110m, ctcZhCn, tdtJa };

    constexpr AsrModelVersion(Case value) noexcept : value_(value) {}  // NOLINT(google-explicit-constructor)

    static std::span<const AsrModelVersion> allCases() noexcept;

    constexpr Case value() const noexcept { return value_; }
    /// "v2", "v3", "tdtCtc110m", "ctcZhCn", "tdtJa".
    std::string_view caseName() const noexcept;

    /// The blank token id: 1024, 8192, 1024, 7000, 3072.
    int blankId() const noexcept;
    /// Layers of the prediction network: 1 for tdtCtc110m, else 2.
    int decoderLayers() const noexcept;
    /// Width of an encoder frame: 512 for tdtCtc110m, else 1024.
    int encoderHiddenSize() const noexcept;
    /// Whether the preprocessor includes the encoder (tdtCtc110m).
    bool hasFusedEncoder() const noexcept;
    /// Whether the model is CTC-only (ctcZhCn).
    bool isCtcOnly() const noexcept;

    /// The repository whose folder caches this version.
    Repo cacheRepo() const noexcept;
    /// The repository this version is downloaded from; none for ctcZhCn, which
    /// is served by its own model family.
    std::optional<Repo> downloadRepo() const noexcept;

    /// The compiled models of a complete set (v3: with the precision's encoder).
    std::set<std::string> requiredModelNames(CorvelEncoderPrecision precision) const;
    /// The vocabulary file name: "vocab.json" for tdtJa, else "corvel_vocab.json".
    std::string vocabularyFileName() const;

    friend constexpr bool operator==(AsrModelVersion a, AsrModelVersion b) noexcept { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace tessarine
