/*
 * Fetches the files of one hub repository that a model set needs and puts them in a local folder.
 * The listing comes first and fixes the order, the sizes and the total. Each file is then skipped
 * when present, created on the spot when listed as empty, or streamed through HubSession into a
 * staged file, which is committed only after the status and byte count have passed. A failure
 * throws out of the loop and leaves the files already in place, so a later call continues after
 * them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "store/CacheRepair.h"
#include "store/DownloadLogger.h"
#include "store/DownloadUtils.h"
#include "store/FileSystemUtils.h"
#include "store/HubSession.h"
#include "store/ModelNames.h"
#include "store/ModelRegistry.h"
#include "store/RepoListing.h"
#include "store/StagedFile.h"

namespace tessarine::DownloadUtils {

namespace fs = std::filesystem;

namespace {

// Calling an empty std::function throws, so callers may pass no handler and still report freely.
void report(const ProgressHandler& handler, double fraction, DownloadPhase phase) {
    if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

/// A file the listing gives no size for may still not be larger than this:
/// far above the largest network of a model set.
constexpr std::int64_t kMaxUnlistedFileBytes = std::int64_t{16} << 30;

// An empty file has no body to transfer or check, so it is made in place without a request or a
// staged file.
void createEmptyFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw fileSystemError("open", path, {errno, std::generic_category()});
    ::close(fd);
}

}  // namespace

void downloadRepo(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                  const ProgressHandler& progressHandler, std::stop_token stop) {
    downloadRepositoryInto(repo, directory / repo.folderName(), variant, progressHandler, stop);
}

// Writes into repoFolder itself, whatever it is called; folderName only serves the log lines.
void downloadRepositoryInto(Repo repo, const fs::path& repoFolder, const std::optional<std::string>& variant,
                            const ProgressHandler& progressHandler, const std::stop_token& stop) {
    const HubSession& session = HubSession::shared();
    const std::string folderName = repo.folderName();
    downloadLogger().info("Downloading " + folderName + " from " +
                          (ModelRegistry::isDefaultHub() ? std::string("HuggingFace") : ModelRegistry::hubDisplayName()) +
                          "...");

    std::error_code ec;
    if (fs::create_directories(repoFolder, ec); ec) throw fileSystemError("create_directories", repoFolder, ec);

    const auto required = ModelNames::getRequiredModelNames(repo, variant);
    const std::optional<std::string> subPath = repo.subPath();
    ListingScope scope{repo.remotePath(), subPath, {}};
    // The closing slash ends the prefix at a folder boundary, so a sibling whose name merely
    // starts the same way does not match. A name "x" under subPath "v3" gives "v3/x/".
    for (const std::string& name : required) scope.prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

    report(progressHandler, 0.0, DownloadPhase::listing());
    const std::vector<ListedFile> files = listRepository(scope, session, subPath.value_or(""), stop);
    downloadLogger().info("Found " + std::to_string(files.size()) + " files to download");

    std::int64_t total = 0;
    // A negative size means the listing gave none. It counts as 0 so that it cannot lower the
    // total: sizes 300, -1 and 100 add up to 400.
    for (const ListedFile& file : files) total += std::max<std::int64_t>(file.size, 0);
    const int n = static_cast<int>(files.size());
    std::int64_t done = 0;

    for (int k = 1; k <= n; ++k) {
        // Checked here as well as inside the transfer, because a run of cached or empty files
        // makes no request that could notice the stop.
        if (stop.stop_requested()) throw CancellationError();
        const ListedFile& file = files[static_cast<std::size_t>(k - 1)];
        std::string relative = file.path;
        // Only the local path loses the subPath; the request further down still needs the full
        // file.path.
        if (subPath && relative.starts_with(*subPath + "/")) relative.erase(0, subPath->size() + 1);
        const fs::path destination = repoFolder / relative;

        // Presence alone decides; the size is not compared. The skipped bytes still go into done,
        // so the next report starts from what is already on disk.
        if (existsAt(destination)) {
            done += std::max<std::int64_t>(file.size, 0);
            continue;
        }
        createDirectoryRobustly(destination.parent_path());
        if (file.size == 0) {
            createEmptyFile(destination);
            continue;
        }

        const std::string url = ModelRegistry::resolveModel(repo.remotePath(), percentEncodePath(file.path));
        StagedFile staged(destination.parent_path(), destination.filename().string());
        TransferProgress onProgress;
        // Only bytes the listing counted move the bar, so it never runs ahead of
        // the report after the file and then jumps back: a file without a size
        // reports nothing while it arrives, and a longer body is capped at its size.
        if (progressHandler && total >= 1 && file.size > 0) {
            // The values that change from file to file are copied, the rest is captured by
            // reference, which holds because the callback is used only within this turn of the
            // loop. With total 400, 100 bytes done before and 50 written, the fraction is 150 *
            // 0.5 / 400 = 0.1875.
            onProgress = [&, k, doneBefore = done, size = file.size](std::int64_t written, std::int64_t /*expected*/) {
                const std::int64_t counted = doneBefore + std::min(written, size);
                const double fraction = std::min(0.5, static_cast<double>(counted) * 0.5 / static_cast<double>(total));
                report(progressHandler, fraction, DownloadPhase::downloading(k - 1, n));
            };
        }
        // A body longer than the listing said is cut off at once: the listing is
        // the only size there is, and a server must not fill the disk.
        const std::int64_t limit = file.size >= 0 ? file.size : kMaxUnlistedFileBytes;
        const DownloadOutcome outcome = session.download(url, staged.fd(), onProgress, stop, limit);
        const long status = outcome.status;
        if (status == 0) throw HuggingFaceDownloadError::invalidResponse();
        // Tested before the general range check, which would otherwise report these two as
        // downloadFailed.
        if (status == 429 || status == 503) {
            throw HuggingFaceDownloadError::rateLimited(static_cast<int>(status),
                                                        "Rate limited while downloading " + file.path);
        }
        // The status comes before the length checks because an error page also lands in the staged
        // file. A long 404 page for a 20-byte file is thus reported as HTTP 404, not as too many
        // bytes.
        if (status < 200 || status > 299) {
            throw HuggingFaceDownloadError::downloadFailed(file.path, httpStatusError(status));
        }
        if (outcome.exceededLimit) {
            throw HuggingFaceDownloadError::downloadFailed(
                file.path, SystemError("POSIX", EFBIG,
                                       "The server sent more than the " + std::to_string(limit) + " bytes " +
                                           (file.size >= 0 ? "the listing gives" : "a model file may have")));
        }
        // Longer bodies have been thrown out above, so this catches short ones: 800 bytes of a
        // listed 1000 throw. Without a listed size any length up to the limit passes.
        if (file.size >= 0 && outcome.bytes != file.size) {
            throw HuggingFaceDownloadError::downloadFailed(
                file.path, SystemError("POSIX", EIO,
                                       "The server sent " + std::to_string(outcome.bytes) + " of the " +
                                           std::to_string(file.size) + " bytes the listing gives"));
        }
        // Comes after every check, so a rejected body never appears at the destination, where the
        // next run would take it as present.
        staged.commit(destination);

        done += std::max<std::int64_t>(file.size, 0);
        // With 23 files to fetch this logs at 10, 20 and 23. A skipped or empty file leaves the
        // loop earlier and logs nothing.
        if (k % 10 == 0 || k == n) {
            downloadLogger().info("Downloaded " + std::to_string(k) + "/" + std::to_string(n) + " files");
        }
        // When no listed file has a positive size there are no bytes to measure by, so files are
        // counted instead: the second of four gives 0.25.
        const double fraction = total >= 1 ? static_cast<double>(done) * 0.5 / static_cast<double>(total)
                                           : static_cast<double>(k) * 0.5 / n;
        report(progressHandler, fraction, DownloadPhase::downloading(k, n));
    }

    // Looks at the disk rather than the listing, so it also catches a listing that matched nothing
    // and left the loop without work.
    for (const std::string& name : required) {
        if (!existsAt(repoFolder / name)) throw HuggingFaceDownloadError::modelNotFound(name);
    }
    downloadLogger().info("Downloaded all required models for " + folderName);
}

}  // namespace tessarine::DownloadUtils
