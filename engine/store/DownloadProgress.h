#pragma once

#include <functional>
#include <string>
#include <variant>

namespace tessarine::DownloadUtils {

/// What a model download is doing now.
struct DownloadPhase {
    /// Files of the repository being fetched; both 0 when everything was cached.
    struct Downloading {
        int completedFiles = 0;
        int totalFiles = 0;
        bool operator==(const Downloading&) const = default;
    };
    /// A compiled model being loaded; the empty name in the final record.
    struct Compiling {
        std::string modelName;
        bool operator==(const Compiling&) const = default;
    };
    /// The repository's file list is being fetched.
    struct Listing {
        bool operator==(const Listing&) const = default;
    };

    std::variant<Downloading, Compiling, Listing> value;

    static DownloadPhase downloading(int completedFiles, int totalFiles) { return {Downloading{completedFiles, totalFiles}}; }
    static DownloadPhase compiling(std::string modelName) { return {Compiling{std::move(modelName)}}; }
    static DownloadPhase listing() { return {Listing{}}; }

    const Downloading* asDownloading() const noexcept { return std::get_if<Downloading>(&value); }
    const Compiling* asCompiling() const noexcept { return std::get_if<Compiling>(&value); }
    bool isListing() const noexcept { return std::holds_alternative<Listing>(value); }
    bool operator==(const DownloadPhase&) const = default;
};

/// One progress report of a model download: 0.0–0.5 while fetching files,
/// 0.5–1.0 while loading the models. A plain value.
struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
    bool operator==(const DownloadProgress&) const = default;
};

/// Receives progress reports; may be called from any thread.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

}  // namespace tessarine::DownloadUtils
