/*
 * Checks how elapsed seconds are turned into text and which phases show them. The table exercises
 * the formatter alone, and the last test checks that the phase decides whether its result is used.
 */
#include "ui/TimeReadout.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace vesperly {
namespace {

// PrintTo is found through this type's namespace, so the two must stay together.
struct FormatCase {
    double seconds;
    const char* expected;
};

// Names the test cases after their input instead of their bytes.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.seconds << " s"; }

class FormattedTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormattedTest, FormatsElapsedTime) {
    EXPECT_EQ(TimeReadout::formatted(GetParam().seconds), QString::fromUtf8(GetParam().expected))
        << "for " << GetParam().seconds;
}

// Values are cut, not rounded, so 59.99 stays 59.9s and never reads 60.0s. From 60 on the form is
// minutes and seconds without hours: 3725 is 62 * 60 + 5, hence 62:05. Negative values, NaN and
// minus infinity give 0.0s.
INSTANTIATE_TEST_SUITE_P(Cases, FormattedTest,
                         ::testing::Values(FormatCase{0, "0.0s"}, FormatCase{7.39, "7.3s"},
                                           FormatCase{59.99, "59.9s"}, FormatCase{60, "1:00"},
                                           FormatCase{65.9, "1:05"}, FormatCase{3725, "62:05"},
                                           FormatCase{-2, "0.0s"}, FormatCase{0.05, "0.0s"},
                                           FormatCase{9.99, "9.9s"}, FormatCase{10, "10.0s"},
                                           FormatCase{599.5, "9:59"},
                                           FormatCase{std::numeric_limits<double>::quiet_NaN(), "0.0s"},
                                           FormatCase{-std::numeric_limits<double>::infinity(), "0.0s"}));

TEST(TimeReadoutTest, TextFollowsThePhase) {
    EXPECT_EQ(TimeReadout::text(TranscriptionPhase::recording(), 7.39), "7.3s");
    // The elapsed time is ignored here and in the two phases below.
    EXPECT_EQ(TimeReadout::text(TranscriptionPhase::transcribing(), 7.39), "thinking");
    EXPECT_EQ(TimeReadout::text(TranscriptionPhase::idle(), 7.39), "");
    EXPECT_EQ(TimeReadout::text(TranscriptionPhase::error("x"), 7.39), "");
}

}  // namespace
}  // namespace vesperly
