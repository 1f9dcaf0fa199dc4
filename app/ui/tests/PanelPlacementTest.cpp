#include "ui/PanelPlacement.h"

#include <gtest/gtest.h>

#include "ui/WindowActivation.h"

namespace vesperly {
namespace {

TEST(PanelPlacementTest, CentresAboveTheBottomOfTheAvailableArea) {
    // 266 x 84 is the panel with its shadow margin; the capsule inside is 226 x 44
    // and its bottom edge ends 100 px above the area's bottom.
    EXPECT_EQ(panelPosition(QRect(0, 0, 1280, 800), QSize(266, 84)), QPoint(507, 636));
}

TEST(PanelPlacementTest, UsesTheAvailableAreaOfAScreenAnywhereOnTheDesktop) {
    // A second screen to the right, with a 40 px panel along its bottom.
    EXPECT_EQ(panelPosition(QRect(1920, 0, 2560, 1400), QSize(280, 84)), QPoint(1920 + 1280 - 140, 1400 - 80 - 84));
}

TEST(PanelPlacementTest, NoScreenMeansNoPlace) {
    EXPECT_EQ(panelPosition(std::nullopt, QSize(266, 84)), std::nullopt);
    EXPECT_EQ(panelPosition(QRect(), QSize(266, 84)), std::nullopt);
}

struct FocusCase {
    const char* name;
    Qt::WindowFlags flags;
    bool expected;
};

class CanBecomeKeyTest : public ::testing::TestWithParam<FocusCase> {};

TEST_P(CanBecomeKeyTest, OnlyOrdinaryFocusableWindows) {
    EXPECT_EQ(canBecomeKey(GetParam().flags), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanBecomeKeyTest,
    ::testing::Values(
        FocusCase{"Window", Qt::Window, true}, FocusCase{"Dialog", Qt::Dialog, true},
        FocusCase{"TitledWindow", Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint, true},
        FocusCase{"Popup", Qt::Popup, false}, FocusCase{"ToolTip", Qt::ToolTip, false},
        FocusCase{"Tool", Qt::Tool, false}, FocusCase{"Widget", Qt::Widget, false},
        FocusCase{"Frameless", Qt::Window | Qt::FramelessWindowHint, false},
        FocusCase{"Unmanaged", Qt::Window | Qt::BypassWindowManagerHint, false},
        FocusCase{"RefusesFocus", Qt::Window | Qt::WindowDoesNotAcceptFocus, false},
        FocusCase{"RecordingPanel", Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                        Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput,
                  false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace vesperly
