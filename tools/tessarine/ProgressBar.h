#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "store/DownloadProgress.h"

namespace tessarine::cli {

/// Shows progress (of downloads, or any fraction with a label) on a stream: a redrawn bar on a terminal, one line
/// per step otherwise (so logs stay readable).
///
/// Thread safety: update() and finish() lock; progress may come from any thread.
class ProgressBar {
public:
    ProgressBar(std::FILE* out, bool interactive) : out_(out), interactive_(interactive) {}

    void update(const DownloadUtils::DownloadProgress& progress);
    /// Shows `fraction` (0...1) with `text`.
    void update(double fraction, const std::string& text);
    /// Ends the bar's line.
    void finish();

    /// "Listing files", "Downloading 3/17 files", "Already downloaded",
    /// "Loading Decoder.mlmodelc", "Loaded".
    static std::string label(const DownloadUtils::DownloadPhase& phase);
    /// "[#######-----------------------]  24%" for 30 cells.
    static std::string bar(double fraction, int cells = 30);

private:
    std::mutex mutex_;
    std::FILE* out_;
    bool interactive_;
    std::string lastLine_;
    std::string lastLabel_;
};

}  // namespace tessarine::cli
