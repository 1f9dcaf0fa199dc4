/*
 * Shows download progress as a bar redrawn in place on a terminal, or as one line per new label
 * elsewhere. label and bar build the text; update prints it only when it changed, and finish ends
 * the line and resets the state, all under one mutex.
 */
#include "ProgressBar.h"

#include <algorithm>
#include <cmath>

namespace tessarine::cli {

std::string ProgressBar::label(const DownloadUtils::DownloadPhase& phase) {
    if (phase.isListing()) return "Listing files";
    if (const auto* downloading = phase.asDownloading()) {
        // Tested first, so "0/0 files" never appears.
        if (downloading->totalFiles == 0) return "Already downloaded";
        return "Downloading " + std::to_string(downloading->completedFiles) + "/" +
               std::to_string(downloading->totalFiles) + " files";
    }
    if (const auto* compiling = phase.asCompiling()) {
        return compiling->modelName.empty() ? "Loaded" : "Loading " + compiling->modelName;
    }
    return "";
}

std::string ProgressBar::bar(double fraction, int cells) {
    // NaN and infinities count as 0, since converting them to int is undefined.
    const double clamped = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const int filled = static_cast<int>(std::floor(clamped * cells));
    // Rounded down, so 0.999 shows 99% and 100% waits for a full 1.0.
    const int percent = static_cast<int>(std::floor(clamped * 100));
    char text[8];
    std::snprintf(text, sizeof text, "%4d%%", percent);
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(cells - filled), '-') + "] " + text;
}

void ProgressBar::update(const DownloadUtils::DownloadProgress& progress) {
    update(progress.fractionCompleted, label(progress.phase));
}

void ProgressBar::update(double fraction, const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!interactive_) {
        if (text != lastLabel_) std::fprintf(out_, "%s\n", text.c_str());
        lastLabel_ = text;
        return;
    }
    const std::string line = bar(fraction) + "  " + text;
    if (line == lastLine_) return;
    // Pad to wipe the rest of a longer previous line.
    const std::size_t width = std::max(line.size(), lastLine_.size());
    std::fprintf(out_, "\r%-*s", static_cast<int>(width), line.c_str());
    // The line has no newline, so a buffered stream might hold it back.
    std::fflush(out_);
    lastLine_ = line;
}

void ProgressBar::finish() {
    std::lock_guard lock(mutex_);
    // With nothing drawn since the last finish, no blank line is printed.
    if (interactive_ && !lastLine_.empty()) std::fprintf(out_, "\n");
    lastLine_.clear();
    lastLabel_.clear();
}

}  // namespace tessarine::cli
