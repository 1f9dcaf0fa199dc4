// Runs the tests inside a QCoreApplication, so timers, queued jobs and worker
// threads behave as in the application, and inside a private HOME/XDG tree, so
// no test touches the user's settings or log.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path makePrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesperly-core-tests-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    const std::filesystem::path root = pattern;
    for (const auto& [variable, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                                           {"XDG_STATE_HOME", "state"}, {"XDG_DATA_HOME", "data"},
                                           {"XDG_CACHE_HOME", "cache"}}) {
        std::filesystem::create_directories(root / folder);
        ::setenv(variable, (root / folder).c_str(), 1);
    }
    // Log lines print local time; a fixed zone makes their bytes predictable.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path root = makePrivateHome();
    if (root.empty()) return 2;
    int result = 0;
    {
        QCoreApplication app(argc, argv);
        ::testing::InitGoogleMock(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return result;
}
