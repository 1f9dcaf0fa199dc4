/*
 * Tests the models subcommands by running the tool as a child process with an environment of its
 * own. One test starts the server on a small mirror, reads its address from the first line it
 * prints, and points both an HTTP session and a fetch command at it. It then sends raw requests,
 * stops the server and reads the log it left on stderr. The other test checks that bad command
 * lines end with status 2 and the usage text.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "RawHttp.h"
#include "ToolProcess.h"
#include "store/HubSession.h"

namespace tessarine::cli {
namespace {

namespace fs = std::filesystem;

const char* const kTool = TESSARINE_TOOL_PATH;

using testing::Child;
using testing::readAll;
using testing::readLine;
using testing::waitFor;

Child spawnTool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    return testing::spawnProgram(kTool, arguments, environment);
}

class ModelsCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("tessarine-cli-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_ / "mirror" / "Kelvane" / "corvel-tdt-0.6b-v3-coreml");
        std::ofstream(base_ / "mirror" / "Kelvane" / "corvel-tdt-0.6b-v3-coreml" / "corvel_vocab.json") << "[]";
        fs::create_directories(base_ / "data");
    }
    void TearDown() override { fs::remove_all(base_); }

    // This is the child's entire environment. Home and data folder lie under base_, so TearDown()
    // also removes what the tool stores there; without a registry REGISTRY_URL is left unset.
    std::vector<std::string> environment(const std::string& registry = "") const {
        std::vector<std::string> env = {"HOME=" + base_.string(), "XDG_DATA_HOME=" + (base_ / "data").string(),
                                        "PATH=/usr/bin:/bin"};
        if (!registry.empty()) env.push_back("REGISTRY_URL=" + registry);
        return env;
    }

    fs::path base_;
};

TEST_F(ModelsCommandTest, ServeAnswersUntilTerminatedAndFetchReportsWhatIsMissing) {
    // Port 0 lets the system pick a free port, which is why the address has to be read from the
    // banner.
    Child server = spawnTool({"models", "serve", (base_ / "mirror").string(), "--port", "0"}, environment());
    const std::string banner = readLine(server.out);
    const auto at = banner.find(" at http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << banner;
    // Skips the four characters of " at ". The rest of the line is taken as the URL, so nothing
    // may follow the address in the banner.
    const std::string url = banner.substr(at + 4);

    const DownloadUtils::HubSession session(std::nullopt);
    const auto listing = session.get(url + "/api/models/Kelvane/corvel-tdt-0.6b-v3-coreml/tree/main");
    EXPECT_EQ(listing.status, 200);
    // Compared as text, so key order and spacing count too.
    EXPECT_EQ(listing.body, R"([{"path":"corvel_vocab.json","size":2,"type":"file"}])");

    // The mirror has only a vocabulary: fetch gets it, then names the first missing model.
    Child fetch = spawnTool({"models", "fetch"}, environment(url));
    // Read to the end before waiting: a child blocked on a full pipe would never exit.
    const std::string fetchErr = readAll(fetch.err);
    EXPECT_EQ(waitFor(fetch), 1) << fetchErr;
    EXPECT_NE(fetchErr.find("tessarine models fetch: Model file not found: "), std::string::npos) << fetchErr;
    EXPECT_NE(fetchErr.find("Listing files"), std::string::npos) << fetchErr;

    // What a client sends reaches the log escaped: no terminal control sequence
    // (here the 8-bit CSI U+009B) and no forged line.
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    // The literal is split because a hex escape takes in every hex digit that follows, so \x9b31
    // would be read as one escape. The request ends in a backslash and an n, not a line break.
    vesperly::http::exchange(port, "GET /x\xc2\x9b" "31m\\n HTTP/1.1\r\n\r\n");
    EXPECT_EQ(vesperly::http::statusOf(vesperly::http::exchange(port, "GET /a\nGET /forged HTTP/1.1\r\n\r\n")), 400);

    ::kill(server.pid, SIGTERM);
    // The log ends when the server exits, so the signal has to come before this read or it would
    // block.
    const std::string accessLog = readAll(server.err);
    // Status 0 means the server handled SIGTERM and exited normally; waitFor() gives -1 for a
    // process killed by a signal.
    EXPECT_EQ(waitFor(server), 0);
    EXPECT_NE(accessLog.find("GET /api/models/Kelvane/corvel-tdt-0.6b-v3-coreml/tree/main 200"), std::string::npos)
        << accessLog;
    // The backslash that was sent is doubled in the log, so it cannot be mistaken for one the
    // escaping added.
    EXPECT_NE(accessLog.find("GET /x\\xc2\\x9b31m\\\\n 404\n"), std::string::npos) << accessLog;
    EXPECT_EQ(accessLog.find("\x9b"), std::string::npos);
    EXPECT_EQ(accessLog.find("forged"), std::string::npos);
}

TEST_F(ModelsCommandTest, BadArgumentsAreUsageErrors) {
    // 70000 lies above 65535, the highest port; the other rows lack a value or name something that
    // is not accepted.
    const std::vector<std::vector<std::string>> rows = {
        {"models"},
        {"models", "frobnicate"},
        {"models", "fetch", "--repo", "corvelCtcZhCn"},
        {"models", "fetch", "--precision", "INT4"},
        {"models", "fetch", "--repo"},
        {"models", "serve"},
        {"models", "serve", "dir", "--port", "70000"},
    };
    for (const auto& arguments : rows) {
        Child child = spawnTool(arguments, environment());
        const std::string err = readAll(child.err);
        EXPECT_EQ(waitFor(child), 2) << arguments.back();
        EXPECT_NE(err.find("Usage: tessarine models"), std::string::npos) << err;
    }
    // Help that was asked for goes to stdout with status 0, unlike the usage text after an error.
    Child help = spawnTool({"models", "serve", "--help"}, environment());
    const std::string out = readAll(help.out);
    EXPECT_EQ(waitFor(help), 0);
    EXPECT_NE(out.find("REGISTRY_URL"), std::string::npos);
}

}  // namespace
}  // namespace tessarine::cli
