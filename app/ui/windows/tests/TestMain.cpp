// Runs the window tests inside a QGuiApplication on the offscreen platform (no
// display needed, none touched) and inside a private HOME/XDG tree, so no test
// reads or writes the user's settings, log or autostart entries.
#include <gmock/gmock.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <filesystem>
#include <string>

namespace {

std::filesystem::path makePrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesperly-windows-tests-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    const std::filesystem::path root = pattern;
    for (const auto& [variable, folder] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                                           {"XDG_STATE_HOME", "state"}, {"XDG_DATA_HOME", "data"},
                                           {"XDG_CACHE_HOME", "cache"}, {"XDG_RUNTIME_DIR", "run"}}) {
        std::filesystem::create_directories(root / folder);
        ::setenv(variable, (root / folder).c_str(), 1);
    }
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path root = makePrivateHome();
    if (root.empty()) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        ::testing::InitGoogleMock(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return result;
}
