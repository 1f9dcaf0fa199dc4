/*
 * Pins what the ASR value types show to callers: default settings, frame and sample arithmetic,
 * derived figures, error wording, language codes and JSON. The tests share no mutable state, so
 * they can run in any order. Expected wording and key names are written out as literals, so
 * changing one in the types means changing it here too. The two JSON tests complement each other:
 * one encodes with toJson and reads the text back with decodeASRResult, the other feeds
 * decodeASRResult broken text and checks the error it throws.
 */
#include "asr/AsrTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "asr/ASRError.h"
#include "asr/Language.h"
#include "shared/ASRConstants.h"

namespace tessarine {
namespace {

TEST(AsrTypesTest, DefaultsMatchTheDocumentedValues) {
    const TdtConfig& t = TdtConfig::defaults();
    EXPECT_TRUE(t.includeTokenDuration);
    EXPECT_EQ(t.maxSymbolsPerStep, 10);
    // The parentheses around the vector are needed, because the preprocessor would otherwise split
    // the braced list at its commas into extra macro arguments.
    EXPECT_EQ(t.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(t.blankId, 8192);
    EXPECT_EQ(t.boundarySearchFrames, 20);
    EXPECT_EQ(t.maxTokensPerChunk, 150);
    EXPECT_EQ(t.consecutiveBlankLimit, 5);
    const ASRConfig& c = ASRConfig::defaults();
    EXPECT_EQ(c.sampleRate, 16000);
    // Comparing the whole struct ties the nested settings to TdtConfig::defaults(), so the two
    // sets of defaults cannot drift apart.
    EXPECT_EQ(c.tdtConfig, t);
    EXPECT_EQ(c.encoderHiddenSize, 1024);
    EXPECT_EQ(c.parallelChunkConcurrency, 4);
    EXPECT_TRUE(c.streamingEnabled);
    EXPECT_EQ(c.streamingThreshold, 480000);
    EXPECT_TRUE(c.melChunkContext);
    EXPECT_FALSE(c.dualDecodeArbitration);
}

TEST(AsrTypesTest, ParallelChunkConcurrencyBelowTwoIsStoredAsOne) {
    const std::pair<int, int> cases[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {7, 7}};
    for (auto [given, stored] : cases) {
        // The constructor does the clamping: 0, -3 and 1 all end up as 1, while 2 and 7 pass
        // through unchanged. Assigning the public field directly bypasses it.
        ASRConfig c(16000, TdtConfig{}, 1024, given, true, 480000, true, false);
        EXPECT_EQ(c.parallelChunkConcurrency, stored) << given;
    }
}

TEST(AsrTypesTest, ConstantsAndFrameArithmetic) {
    // A started frame counts as a whole one. With 1280 samples to a frame, 1281 samples need 2
    // frames and 240000 / 1280 = 187.5 becomes 188, while 239360 is exactly 187. Zero samples give
    // zero frames.
    const std::pair<std::int64_t, int> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}, {239360, 187}};
    for (auto [samples, expected] : frames) EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected) << samples;
    // The minimum is 0.3 seconds of audio at the given rate: 16000 * 0.3 = 4800 and 44100 * 0.3 =
    // 13230.
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
    EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
}

TEST(AsrTypesTest, RtfxAndRescoring) {
    ASRResult r;
    r.text = "hello";
    r.duration = 15.0;
    r.processingTime = 0.5;
    r.tokenTimings = std::vector<TokenTiming>{{"▁hello", 5, 0.0, 0.08, 0.9f}};
    // The factor is audio duration divided by processing time, 15.0 / 0.5 = 30.
    EXPECT_FLOAT_EQ(r.rtfx(), 30.0f);
    ASRResult instant = r;
    // A processing time of zero yields infinity, so code that prints or averages the factor has to
    // cope with a value that is not finite.
    instant.processingTime = 0;
    EXPECT_TRUE(std::isinf(instant.rtfx()));

    // Rescoring returns a new result with the text and term lists replaced and the rest carried
    // over. The token timings therefore still spell the old word "hello" although the text now
    // reads "hullo". Passing nullopt leaves the applied terms absent.
    ASRResult rescored = r.withRescoring("hullo", std::vector<std::string>{"hullo"}, std::nullopt);
    EXPECT_EQ(rescored.text, "hullo");
    EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"hullo"});
    EXPECT_FALSE(rescored.ctcAppliedTerms);
    EXPECT_EQ(rescored.tokenTimings, r.tokenTimings);
    EXPECT_EQ(rescored.duration, 15.0);
}

TEST(AsrTypesTest, PerformanceSummary) {
    // Times are printed with three decimals and the other figures with one, so 1.7623 becomes
    // 1.762 and 8.51 becomes 8.5. A missing GPU figure prints as N/A instead of dropping the line.
    ASRPerformanceMetrics m{0.0123, 0.25, 1.5, 1.7623, 8.51f, 512.34f, std::nullopt};
    EXPECT_EQ(m.summary(),
              "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.250s\n- Decoder: 1.500s\n- Total: 1.762s\n"
              "- RTFx: 8.5x real-time\n- Peak Memory: 512.3 MB\n- GPU Utilization: N/A");
    m.gpuUtilization = 12.34f;
    EXPECT_TRUE(m.summary().ends_with("- GPU Utilization: 12.3%"));
}

TEST(AsrTypesTest, ErrorDescriptions) {
    const std::pair<ASRError, std::string> cases[] = {
        {ASRError::processingFailed("Invalid encoder output"), "ASR processing failed: Invalid encoder output"},
        {ASRError::unsupportedPlatform("x"), "x"},
        {ASRError::streamingConversionFailed("disk full"), "Streaming audio conversion failed: disk full"},
        {ASRError::fileAccessFailed("/tmp/a b.wav", "No such file or directory"),
         "Failed to access audio file at /tmp/a b.wav: No such file or directory"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Corvel CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        // what() must carry the same text as description(), so that a handler catching
        // std::exception reports the full message.
        EXPECT_STREQ(error.what(), text.c_str());
    }
    EXPECT_EQ(ASRError::processingFailed("m").kind(), ASRError::Kind::processingFailed);
}

TEST(AsrTypesTest, LanguagesAndScripts) {
    EXPECT_EQ(allLanguages.size(), 18u);
    EXPECT_EQ(allLanguages.front(), Language::english);
    EXPECT_EQ(allLanguages.back(), Language::serbian);
    EXPECT_EQ(languageFromRawValue("sr"), Language::serbian);
    EXPECT_EQ(script(Language::serbian), Script::cyrillic);
    EXPECT_EQ(script(Language::bosnian), Script::latin);
    // An unknown code gives an empty optional, not a default language.
    EXPECT_FALSE(languageFromRawValue("ja"));
    // The round trip also catches two languages sharing one raw value, since the lookup could
    // return just one of them.
    for (Language l : allLanguages) EXPECT_EQ(languageFromRawValue(rawValue(l)), l);
}

TEST(AsrTypesTest, JsonRoundTripKeepsEveryFieldAndOmitsAbsentOnes) {
    ASRResult full;
    full.text = "Hello world.";
    full.confidence = 0.1f;
    full.duration = 2.5;
    full.processingTime = 0.125;
    full.tokenTimings = std::vector<TokenTiming>{{" Hel", 11, 0.8, 1.12, 0.75f}, {"lo", 12, 1.12, 1.2, 0.5f}};
    full.performanceMetrics = ASRPerformanceMetrics{0.1, 0.2, 0.3, 0.6, 4.0f, 100.5f, 12.5f};
    full.ctcDetectedTerms = std::vector<std::string>{"a"};
    // An empty list is not the same as an absent one: the key must still be written, and decoding
    // must bring back an empty vector instead of nullopt.
    full.ctcAppliedTerms = std::vector<std::string>{};

    const nlohmann::json j = toJson(full);
    // Widening 0.1f straight to double would print 0.10000000149011612, so the encoder has to
    // write the short decimal form that still reads back as the same float.
    EXPECT_EQ(j["confidence"].dump(), "0.1");
    for (const char* key : {"text", "confidence", "duration", "processingTime", "tokenTimings", "performanceMetrics",
                            "ctcDetectedTerms", "ctcAppliedTerms"}) {
        EXPECT_TRUE(j.contains(key)) << key;
    }
    for (const char* key : {"token", "tokenId", "startTime", "endTime", "confidence"}) {
        EXPECT_TRUE(j["tokenTimings"][0].contains(key)) << key;
    }
    EXPECT_EQ(decodeASRResult(j.dump()), full);

    ASRResult minimal;
    minimal.text = "";
    const nlohmann::json m = toJson(minimal);
    // The four keys are text, confidence, duration and processingTime. They are written even at
    // their default values, because decoding rejects an object that lacks one.
    EXPECT_EQ(m.size(), 4u);
    EXPECT_FALSE(m.contains("tokenTimings"));
    EXPECT_FALSE(m.contains("performanceMetrics"));
    EXPECT_EQ(decodeASRResult(m.dump()), minimal);

    ASRPerformanceMetrics noGpu{1, 2, 3, 6, 1, 1, std::nullopt};
    EXPECT_FALSE(toJson(noGpu).contains("gpuUtilization"));
}

TEST(AsrTypesTest, MalformedJsonIsAClearError) {
    // Messages are compared by prefix because the first case, cut off in mid-object, ends in
    // detail text from the JSON parser. The other rows give the whole message, which names the key
    // and the type it was expected in.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"text\": ", "Invalid ASRResult JSON: "},
        {"[1, 2]", "Invalid ASRResult JSON: ASRResult is not an object"},
        {R"({"confidence": 1, "duration": 1, "processingTime": 1})", "Invalid ASRResult JSON: missing key 'text' in ASRResult"},
        {R"({"text": 3, "confidence": 1, "duration": 1, "processingTime": 1})",
         "Invalid ASRResult JSON: 'text' in ASRResult is not a string"},
        {R"({"text": "", "confidence": 1, "duration": 1, "processingTime": 1, "tokenTimings": [{"token": "a"}]})",
         "Invalid ASRResult JSON: missing key 'tokenId' in TokenTiming"},
    };
    for (const auto& [text, prefix] : cases) {
        try {
            decodeASRResult(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ResultDecodingError& e) {
            EXPECT_TRUE(e.description().starts_with(prefix)) << e.description();
        }
    }
}

}  // namespace
}  // namespace tessarine
