/*
 * Fixes the exact text and the equality rules of the phase, model status and error types. Tables
 * pair values with the string toString() must return, and the comparisons after them show that the
 * payload counts as well as the kind. Changing a wording, a quote or an error number breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include "core/ModelStatus.h"
#include "core/RecorderError.h"
#include "core/TranscriberError.h"
#include "core/TranscriptionPhase.h"

namespace vesperly::testing {
namespace {

TEST(TranscriptionPhaseTest, TextualFormAndEquality) {
    // The first row shows that a default-constructed phase is idle. A message appears in quotes
    // inside the parentheses, while phases without one print the bare word.
    const std::vector<std::pair<TranscriptionPhase, QString>> cases = {
        {TranscriptionPhase(), "idle"},
        {TranscriptionPhase::recording(), "recording"},
        {TranscriptionPhase::transcribing(), "transcribing"},
        {TranscriptionPhase::error("Microphone permission required"), "error(\"Microphone permission required\")"},
    };
    for (const auto& [phase, text] : cases) EXPECT_EQ(phase.toString(), text);

    EXPECT_EQ(TranscriptionPhase::error("a"), TranscriptionPhase::error("a"));
    EXPECT_NE(TranscriptionPhase::error("a"), TranscriptionPhase::error("b"));
    // An empty message does not turn an error into idle: the kind is compared too.
    EXPECT_NE(TranscriptionPhase::error(""), TranscriptionPhase::idle());
}

TEST(ModelStatusTest, TextualFormAndEquality) {
    // A fraction of 0 prints as "0.0" and 0.25 as "0.25", so a whole number keeps one decimal.
    const std::vector<std::pair<ModelStatus, QString>> cases = {
        {ModelStatus(), "notLoaded"},
        {ModelStatus::ready(), "ready"},
        {ModelStatus::loading(0, QStringLiteral("Preparing…")), QStringLiteral("loading(fraction: 0.0, label: \"Preparing…\")")},
        {ModelStatus::loading(0.25, "Compiling Encoder…"), "loading(fraction: 0.25, label: \"Compiling Encoder…\")"},
        {ModelStatus::failed("No space left on device"), "failed(\"No space left on device\")"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status.toString(), text);

    // 0.5 and 0.25 are exact in binary floating point, so rounding cannot affect these
    // comparisons.
    EXPECT_EQ(ModelStatus::loading(0.5, "a"), ModelStatus::loading(0.5, "a"));
    EXPECT_NE(ModelStatus::loading(0.5, "a"), ModelStatus::loading(0.25, "a"));
    EXPECT_NE(ModelStatus::loading(0.5, "a"), ModelStatus::loading(0.5, "b"));
    EXPECT_NE(ModelStatus::failed("a"), ModelStatus::failed("b"));
    EXPECT_NE(ModelStatus::loading(0, ""), ModelStatus::notLoaded());
}

TEST(AppErrorTest, GenericDescriptionAndCaseForm) {
    // The quotes in the message test the escaping: textualForm() puts a backslash before each
    // inner quote, platformDescription() returns the message unchanged, and description() leaves
    // it out and shows only the type and error number.
    const RecorderError engine = RecorderError::engineStart("Device \"hw:0\" busy");
    EXPECT_EQ(engine.description(), "The operation couldn't be completed. (Vesperly.RecorderError error 0.)");
    EXPECT_EQ(engine.textualForm(), "engineStart(\"Device \\\"hw:0\\\" busy\")");
    EXPECT_EQ(engine.platformDescription(), "Device \"hw:0\" busy");

    const RecorderError converter = RecorderError::converterSetup();
    EXPECT_EQ(converter.description(), "The operation couldn't be completed. (Vesperly.RecorderError error 1.)");
    EXPECT_EQ(converter.textualForm(), "converterSetup");

    const TranscriberError notReady = TranscriberError::notReady();
    // Converted to std::string so that the characters are compared, not two pointers.
    EXPECT_EQ(std::string(notReady.what()), "The operation couldn't be completed. (Vesperly.TranscriberError error 0.)");
    EXPECT_EQ(notReady.textualForm(), "notReady");
}

}  // namespace
}  // namespace vesperly::testing
