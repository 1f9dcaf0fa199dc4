#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "store/HubSession.h"

extern char** environ;

namespace tessarine::cli {
namespace {

namespace fs = std::filesystem;

const char* const kTool = TESSARINE_TOOL_PATH;

/// A child process of the tool with its output in pipes.
struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

Child spawnTool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envCopy = environment;
    for (auto& e : envCopy) env.push_back(e.data());
    env.push_back(nullptr);
    Child child;
    EXPECT_EQ(::posix_spawn(&child.pid, kTool, &actions, nullptr, args.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

std::string readLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

int waitFor(const Child& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    ::close(child.err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

    std::vector<std::string> environment(const std::string& registry = "") const {
        std::vector<std::string> env = {"HOME=" + base_.string(), "XDG_DATA_HOME=" + (base_ / "data").string(),
                                        "PATH=/usr/bin:/bin"};
        if (!registry.empty()) env.push_back("REGISTRY_URL=" + registry);
        return env;
    }

    fs::path base_;
};

TEST_F(ModelsCommandTest, ServeAnswersUntilTerminatedAndFetchReportsWhatIsMissing) {
    Child server = spawnTool({"models", "serve", (base_ / "mirror").string(), "--port", "0"}, environment());
    const std::string banner = readLine(server.out);
    const auto at = banner.find(" at http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << banner;
    const std::string url = banner.substr(at + 4);

    const DownloadUtils::HubSession session(std::nullopt);
    const auto listing = session.get(url + "/api/models/Kelvane/corvel-tdt-0.6b-v3-coreml/tree/main");
    EXPECT_EQ(listing.status, 200);
    EXPECT_EQ(listing.body, R"([{"path":"corvel_vocab.json","size":2,"type":"file"}])");

    // The mirror has only a vocabulary: fetch gets it, then names the first missing model.
    Child fetch = spawnTool({"models", "fetch"}, environment(url));
    const std::string fetchErr = readAll(fetch.err);
    EXPECT_EQ(waitFor(fetch), 1) << fetchErr;
    EXPECT_NE(fetchErr.find("tessarine models fetch: Model file not found: "), std::string::npos) << fetchErr;
    EXPECT_NE(fetchErr.find("Listing files"), std::string::npos) << fetchErr;

    ::kill(server.pid, SIGTERM);
    const std::string accessLog = readAll(server.err);
    EXPECT_EQ(waitFor(server), 0);
    EXPECT_NE(accessLog.find("GET /api/models/Kelvane/corvel-tdt-0.6b-v3-coreml/tree/main 200"), std::string::npos)
        << accessLog;
}

TEST_F(ModelsCommandTest, BadArgumentsAreUsageErrors) {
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
    Child help = spawnTool({"models", "serve", "--help"}, environment());
    const std::string out = readAll(help.out);
    EXPECT_EQ(waitFor(help), 0);
    EXPECT_NE(out.find("REGISTRY_URL"), std::string::npos);
}

}  // namespace
}  // namespace tessarine::cli
