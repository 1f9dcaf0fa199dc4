/*
 * Checks the model mirror over real HTTP connections and the path opening beneath it by direct
 * calls. The fixture builds a root folder with a repository, a model cache and links that lead
 * both inside and outside, then starts a server that calls the mirror. get() sends a request line
 * unchanged through exchange(), so dot segments and bad escapes reach the server as written. The
 * tests cover listings, file contents, refused paths, a folder swapped for a link during requests,
 * and the two ways of opening a path.
 */
#include "ModelMirror.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "PathBeneath.h"
#include "RawHttp.h"
#include "store/Repo.h"

namespace tessarine::cli {
namespace {

namespace fs = std::filesystem;
using vesperly::http::bodyOf;
using vesperly::http::exchange;
using vesperly::http::statusOf;

class ModelMirrorTest : public ::testing::Test {
protected:
    // The one file outside the root holds the word "outside", and the tests look for that word to
    // detect a leak. The link escape points at the folder above the root, so escape/secret.txt
    // names that file through a directory link, while secret-link.txt names it directly.
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("tessarine-mirror-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        root_ = base_ / "root";
        const fs::path repo = root_ / "Kelvane" / "demo";
        fs::create_directories(repo / "Model.mlmodelc");
        // Far larger than the 4096-byte buffer exchange() reads into, so the body has to arrive
        // whole over many reads.
        write(repo / "Model.mlmodelc" / "coremldata.bin", std::string(300000, 'w'));
        write(repo / "vocab.json", "[\"a\"]");
        write(repo / "with space.txt", "spaced");
        write(base_ / "secret.txt", "outside");
        fs::create_directory_symlink(base_, repo / "escape");
        fs::create_symlink(base_ / "secret.txt", repo / "secret-link.txt");
        fs::create_symlink(repo / "vocab.json", repo / "inside-link.json");
        // A model cache laid out by folder name.
        fs::create_directories(root_ / Repo(Repo::corvelV3).folderName() / "Decoder.mlmodelc");
        write(root_ / Repo(Repo::corvelV3).folderName() / "Decoder.mlmodelc" / "coremldata.bin", "dec");
        mirror_ = std::make_unique<ModelMirror>(root_);
        // The server holds a reference to the mirror, not a copy, so the mirror has to outlive it.
        server_ = std::make_unique<vesperly::http::HttpServer>(std::ref(*mirror_));
    }
    void TearDown() override {
        // The server goes first, while the mirror it refers to and the files it serves still
        // exist.
        server_.reset();
        fs::remove_all(base_);
    }

    static void write(const fs::path& path, const std::string& contents) { std::ofstream(path, std::ios::binary) << contents; }

    // The path is neither escaped nor normalised. exchange() reads until the connection closes, so
    // the call returns once the server has closed it after answering.
    std::string get(const std::string& path, const std::string& method = "GET") {
        return exchange(server_->port(), method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }

    fs::path base_, root_;
    // Declared before server_ so that it is destroyed after it, should TearDown() not have reset
    // the server.
    std::unique_ptr<ModelMirror> mirror_;
    std::unique_ptr<vesperly::http::HttpServer> server_;
};

// Arrays compare in order, so this checks the sorting as well as the entries. Sizes are in bytes:
// ["a"] is 5.
TEST_F(ModelMirrorTest, ListsFoldersLikeTheHub) {
    const auto root = nlohmann::json::parse(bodyOf(get("/api/models/Kelvane/demo/tree/main")));
    const auto expected = nlohmann::json::parse(R"([
        {"type": "directory", "path": "Model.mlmodelc"},
        {"type": "file", "path": "vocab.json", "size": 5},
        {"type": "file", "path": "with space.txt", "size": 6}
    ])");
    // Sorted by name (byte order); symbolic links, wherever they point, are left out.
    EXPECT_EQ(root, expected);
    // Paths in a subfolder's listing start at the repository, not at the folder listed.
    const auto folder = nlohmann::json::parse(bodyOf(get("/api/models/Kelvane/demo/tree/main/Model.mlmodelc")));
    EXPECT_EQ(folder, nlohmann::json::parse(
                          R"([{"type": "file", "path": "Model.mlmodelc/coremldata.bin", "size": 300000}])"));
    EXPECT_EQ(statusOf(get("/api/models/Kelvane/missing/tree/main")), 404);
    // Asking for the listing of a file is answered like a missing folder.
    EXPECT_EQ(statusOf(get("/api/models/Kelvane/demo/tree/main/vocab.json")), 404);
}

TEST_F(ModelMirrorTest, ServesFileBytesAndCacheFolders) {
    const std::string weights = get("/Kelvane/demo/resolve/main/Model.mlmodelc/coremldata.bin");
    EXPECT_EQ(statusOf(weights), 200);
    EXPECT_EQ(bodyOf(weights), std::string(300000, 'w'));
    EXPECT_EQ(bodyOf(get("/Kelvane/demo/resolve/main/with%20space.txt")), "spaced");
    // Links are not followed, not even to a file inside the root.
    EXPECT_EQ(statusOf(get("/Kelvane/demo/resolve/main/inside-link.json")), 403);
    // HEAD announces the length GET would send, but no body follows.
    const std::string head = get("/Kelvane/demo/resolve/main/vocab.json", "HEAD");
    EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(head), "");
    EXPECT_EQ(statusOf(get("/Kelvane/demo/resolve/main/vocab.json", "PUT")), 405);

    // On disk this cache lies under folderName(), while requests name it by remotePath(); the
    // mirror has to map one to the other.
    const std::string v3 = Repo(Repo::corvelV3).remotePath();
    EXPECT_EQ(bodyOf(get("/" + v3 + "/resolve/main/Decoder.mlmodelc/coremldata.bin")), "dec");
    EXPECT_EQ(statusOf(get("/api/models/" + v3 + "/tree/main")), 200);
    // A base address ending in "/" gives double slashes.
    EXPECT_EQ(bodyOf(get("//Kelvane/demo/resolve/main/vocab.json")), "[\"a\"]");
}

TEST_F(ModelMirrorTest, RefusesEveryPathOutOfTheRoot) {
    // The first three climb to secret.txt beside the root, with plain dots, with escaped dots, and
    // with escaped slashes that hide the climb in one segment. The last stays inside the
    // repository and is still refused: a dot segment is rejected as such, not resolved.
    const char* paths[] = {
        "/Kelvane/demo/resolve/main/../../../secret.txt",
        "/Kelvane/demo/resolve/main/%2e%2e/%2e%2e/%2e%2e/secret.txt",
        "/Kelvane/demo/resolve/main/Model.mlmodelc%2F..%2F..%2F..%2F..%2Fsecret.txt",
        "/Kelvane/demo/resolve/main/escape/secret.txt",
        "/Kelvane/demo/resolve/main/secret-link.txt",
        "/Kelvane/../resolve/main/secret.txt",
        "/api/models/Kelvane/demo/tree/main/escape",
        "/api/models/Kelvane/demo/tree/main/..",
        "/Kelvane/demo/resolve/main/./vocab.json",
    };
    for (const char* path : paths) {
        const std::string response = get(path);
        EXPECT_EQ(statusOf(response), 403) << path;
        // The status alone would not show file contents sent along with a refusal.
        EXPECT_EQ(response.find("outside"), std::string::npos) << path;
    }
    // %zz is no hexadecimal escape. %00 decodes to NUL, which would end a C path early, so that
    // a%00b would open a.
    EXPECT_EQ(statusOf(get("/Kelvane/demo/resolve/main/%zz")), 400);
    EXPECT_EQ(statusOf(get("/Kelvane/demo/resolve/main/a%00b")), 400);
    // Empty segments are skipped, so "//etc/passwd" stays inside the repository.
    EXPECT_EQ(statusOf(get("/Kelvane/demo/resolve/main//etc/passwd")), 404);
}

// A folder and a link out of the root swapped back and forth under a running
// server: a check of the path followed by opening it would now and then open
// the outside file; opening by descriptor beneath the root never does.
TEST_F(ModelMirrorTest, SwappingFoldersAndLinksNeverExposesTheOutside) {
    const fs::path repo = root_ / "Kelvane" / "demo";
    fs::create_directories(repo / "swap");
    write(repo / "swap" / "secret.txt", "inside");
    // Through this link swap/secret.txt becomes the outside file, so the same request path has two
    // possible targets.
    fs::create_directory_symlink(base_, repo / "swap-link");
    std::atomic<bool> done{false};
    // RENAME_EXCHANGE swaps both names in one atomic step, so swap exists at every moment, either
    // as the folder or as the link.
    std::thread swapper([&] {
        while (!done) ::renameat2(AT_FDCWD, (repo / "swap").c_str(), AT_FDCWD, (repo / "swap-link").c_str(), RENAME_EXCHANGE);
    });
    int inside = 0, outside = 0;
    for (int i = 0; i < 1500; ++i) {
        const std::string body = bodyOf(get("/Kelvane/demo/resolve/main/swap/secret.txt"));
        // A refused request counts for neither, as its body is neither word.
        inside += body == "inside";
        outside += body == "outside";
    }
    done = true;
    // The thread uses done and repo by reference, so it has to end before they go out of scope.
    swapper.join();
    EXPECT_EQ(outside, 0);
    // Without this the test would also pass if every request were refused and the folder never
    // read.
    EXPECT_GT(inside, 0);
}

// Without openat2 (older kernels, container filters) each component is opened
// with O_NOFOLLOW: the same paths open, the same links are refused.
TEST_F(ModelMirrorTest, ComponentwiseOpeningRefusesLinksLikeTheKernel) {
    // openBeneath() starts from this descriptor, so the segments in the rows are relative to the
    // root.
    const int root = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    struct Row {
        std::vector<std::string> segments;
        int error;  // 0: opens
    };
    const Row rows[] = {
        {{"Kelvane", "demo", "vocab.json"}, 0},
        {{"Kelvane", "demo", "Model.mlmodelc", "coremldata.bin"}, 0},
        {{"Kelvane", "demo", "secret-link.txt"}, ELOOP},
        {{"Kelvane", "demo", "inside-link.json"}, ELOOP},
        {{"Kelvane", "demo", "escape", "secret.txt"}, ELOOP},
        {{"Kelvane", "demo", "absent.txt"}, ENOENT},
        {{"Kelvane", "demo", "vocab.json", "x"}, ENOTDIR},
    };
    // Both ways of opening must give the same result for each row, so callers need not know which
    // one was used.
    for (const BeneathResolution resolution : {BeneathResolution::automatic, BeneathResolution::componentwise}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.segments.back());
            const int fd = openBeneath(root, row.segments, O_RDONLY, resolution);
            if (row.error == 0) {
                EXPECT_GE(fd, 0);
            } else {
                EXPECT_EQ(fd, -1);
                // The kernel reports a link on the way as ELOOP or EXDEV; both refuse.
                const int got = errno == EXDEV ? ELOOP : errno;
                EXPECT_EQ(got, row.error);
            }
            if (fd >= 0) ::close(fd);
        }
    }
    ::close(root);
}

}  // namespace
}  // namespace tessarine::cli
