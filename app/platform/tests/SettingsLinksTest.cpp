/*
 * Checks which command opens the sound settings for a given desktop name and set of installed
 * programs, and that the help page on synthetic input is a readable local file that mentions
 * XTEST. The choice of command is tested through a predicate, so it does not depend on what this
 * machine has installed.
 */
#include "platform/SettingsLinks.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSet>

namespace vesperly {
namespace {

using SettingsLinks::Command;

TEST(SettingsLinksTest, ChoosesTheRunningDesktopsSoundSettingsThenPavucontrol) {
    struct Case {
        const char* desktop;
        QSet<QString> installed;
        std::optional<Command> expected;
    };
    const Command gnome{QStringLiteral("gnome-control-center"), {QStringLiteral("sound")}};
    const Command kde{QStringLiteral("systemsettings"), {QStringLiteral("kcm_pulseaudio")}};
    const Command pavucontrol{QStringLiteral("pavucontrol"), {QStringLiteral("--tab=4")}};
    // "ubuntu:GNOME" is a list of names separated by a colon, of which one has to match. In the
    // XFCE case GNOME's program is installed too, yet the desktop decides.
    const Case cases[] = {
        {"ubuntu:GNOME", {"gnome-control-center", "pavucontrol"}, gnome},
        {"KDE", {"systemsettings"}, kde},
        {"GNOME", {"pavucontrol"}, pavucontrol},  // the desktop's program is missing
        {"XFCE", {"pavucontrol", "gnome-control-center"}, pavucontrol},
        {"", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto installed = [&](const QString& program) { return c.installed.contains(program); };
        EXPECT_EQ(SettingsLinks::soundSettingsCommand(QString::fromLatin1(c.desktop), installed), c.expected)
            << c.desktop;
    }
}

TEST(SettingsLinksTest, HelpPageAboutSyntheticInputIsFound) {
    const QUrl help = SettingsLinks::syntheticInputHelpUrl();
    ASSERT_TRUE(help.isLocalFile()) << help.toString().toStdString();
    QFile page(help.toLocalFile());
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    EXPECT_TRUE(page.readAll().contains("XTEST"));
}

}  // namespace
}  // namespace vesperly
