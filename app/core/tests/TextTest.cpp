/*
 * Checks the text helpers against tables of input and expected output: trimming, counting
 * characters as a reader sees them, writing doubles as text and quoting strings for the log. The
 * tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "core/TextMetrics.h"
#include "core/TextualForm.h"

namespace vesperly::testing {
namespace {

TEST(TextMetricsTest, TrimsUnicodeWhiteSpaceAndLineBreaksOnly) {
    // Only the ends are cut: spaces and line breaks inside the text stay, and text made of white
    // space alone becomes empty.
    const std::vector<std::pair<QString, QString>> cases = {
        {"  Hello world.\n", "Hello world."},
        {" \t\r\n\v\f", ""},
        {QStringLiteral("\u0085next line\u0085"), "next line"},
        {QStringLiteral("\u00A0\u1680\u2000\u200A\u202F\u205F\u3000wide\u3000"), "wide"},
        {QStringLiteral("\u2028line\u2029"), "line"},
        {QStringLiteral("inner  \n space"), "inner  \n space"},
        // Format characters are not white space.
        {QStringLiteral("\u200Bzw\uFEFF"), QStringLiteral("\u200Bzw\uFEFF")},
    };
    for (const auto& [text, trimmed] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(trimmedWhitespaceAndNewlines(text), trimmed);
    }
}

TEST(TextMetricsTest, CountsUserPerceivedCharacters) {
    // The expected counts differ from QString::size(). The family is three emoji of two UTF-16
    // units each plus two joiners, 8 units in all, yet counts as 1. Four regional indicators pair
    // up into 2 flags.
    const std::vector<std::pair<QString, int>> cases = {
        {"", 0},
        {"Hello world.", 12},
        {QStringLiteral("\U0001F600"), 1},                                    // one emoji, two UTF-16 units
        {QStringLiteral("\U0001F44D\U0001F3FD"), 1},                          // with a skin tone
        {QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"), 1},    // a family joined by ZWJ
        {QStringLiteral("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7"), 2},      // two flags
        {QStringLiteral("e\u0301te\u0301"), 3},                               // combining accents
        {QStringLiteral("\r\n"), 1},
        {QString(QChar(0xD800)) + u'x', 2},                                  // a lone surrogate still counts
    };
    for (const auto& [text, count] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(userPerceivedLength(text), count);
    }
}

TEST(TextualFormTest, DecimalsAreTheShortestRoundTrip) {
    // A whole number keeps its ".0", and exponents appear for the very small and very large:
    // 0.0001 is written out but 0.00001 is not. The sum 0.1 + 0.2 needs all 17 digits, because
    // "0.3" would read back as a different double.
    const std::vector<std::pair<double, QString>> cases = {
        {0.0, "0.0"},        {-0.0, "-0.0"},   {0.25, "0.25"},  {0.4, "0.4"},
        {1.0, "1.0"},        {0.1 + 0.2, "0.30000000000000004"}, {1.0 / 3, "0.3333333333333333"},
        {0.0001, "0.0001"},  {0.00001, "1e-05"}, {1e16, "1e+16"}, {123456.0, "123456.0"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(shortestDecimal(value), text);
        // Zero and minus zero compare equal as doubles, so a lost sign shows only in the text
        // comparison above.
        EXPECT_EQ(text.toDouble(), value) << "reads back as the same value";
    }
    // NaN cannot be a row of the table, because it never equals itself and would fail the
    // read-back check.
    EXPECT_EQ(shortestDecimal(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(shortestDecimal(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(TextualFormTest, QuotedTextEscapesWhatWouldBreakTheLine) {
    EXPECT_EQ(quotedForLog("plain"), "\"plain\"");
    EXPECT_EQ(quotedForLog(""), "\"\"");
    // Quotes, backslashes, line feeds, tabs and carriage returns each become two characters, which
    // keeps the text on one log line. Doubling the backslash keeps a typed \n distinct from a real
    // line break.
    EXPECT_EQ(quotedForLog(QStringLiteral("a \"b\" \\ c\n\td\r")), QStringLiteral("\"a \\\"b\\\" \\\\ c\\n\\td\\r\""));
    EXPECT_EQ(quotedForLog(QStringLiteral("Preparing…")), QStringLiteral("\"Preparing…\""));
}

}  // namespace
}  // namespace vesperly::testing
