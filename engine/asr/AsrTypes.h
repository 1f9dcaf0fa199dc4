#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/Error.h"

namespace tessarine {

/// Settings of the token-and-duration transducer decoder. A plain value.
struct TdtConfig {
    bool includeTokenDuration = true;
    /// Most non-blank tokens emitted on one encoder frame before the decoder is
    /// forced on; also bounds the end-of-audio flush.
    std::int64_t maxSymbolsPerStep = 10;
    /// Duration in encoder frames of each duration class (index = class).
    std::vector<int> durationBins = {0, 1, 2, 3, 4};
    int blankId = 8192;
    int boundarySearchFrames = 20;
    int maxTokensPerChunk = 150;
    int consecutiveBlankLimit = 5;

    static const TdtConfig& defaults();
    bool operator==(const TdtConfig&) const = default;
};

/// Configuration of the recognition manager. A plain value.
struct ASRConfig {
    int sampleRate = 16000;
    TdtConfig tdtConfig;
    int encoderHiddenSize = 1024;
    /// Recognition workers for long audio; always at least 1.
    int parallelChunkConcurrency = 4;
    bool streamingEnabled = true;
    /// Estimated length in samples above which file input is read from disk in pieces.
    int streamingThreshold = 480000;
    bool melChunkContext = true;
    bool dualDecodeArbitration = false;

    ASRConfig() = default;
    /// Memberwise; a parallelChunkConcurrency below 2 is stored as 1.
    ASRConfig(int sampleRate, TdtConfig tdtConfig, int encoderHiddenSize, int parallelChunkConcurrency,
              bool streamingEnabled, int streamingThreshold, bool melChunkContext, bool dualDecodeArbitration);

    static const ASRConfig& defaults();
    bool operator==(const ASRConfig&) const = default;
};

/// One recognised token.
struct TokenTiming {
    /// The piece with every U+2581 replaced by a space.
    std::string token;
    int tokenId = 0;
    double startTime = 0;
    double endTime = 0;
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

/// Optional timing report of a transcription.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;

    /// The multi-line report ("Performance Metrics:\n- Preprocessor: 0.012s\n...").
    std::string summary() const;
    bool operator==(const ASRPerformanceMetrics&) const = default;
};

/// The outcome of one transcription.
struct ASRResult {
    std::string text;
    float confidence = 0;
    /// Seconds of transcribed audio (sample count ÷ sample rate).
    double duration = 0;
    double processingTime = 0;
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    /// duration ÷ processingTime, both as 32-bit floats (infinity for a zero time).
    float rtfx() const noexcept;
    /// A copy with text and the two term lists replaced.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;
    bool operator==(const ASRResult&) const = default;
};

/// A JSON document that is not a valid result record.
class ResultDecodingError final : public Error {
public:
    explicit ResultDecodingError(const std::string& detail) : Error("Invalid ASRResult JSON: " + detail) {}
};

/// Keyed JSON forms whose keys are exactly the field names; absent optionals are
/// omitted when writing and accepted as missing when reading. Reading throws
/// ResultDecodingError for malformed documents, missing required keys or wrong types.
nlohmann::json toJson(const TokenTiming& timing);
nlohmann::json toJson(const ASRPerformanceMetrics& metrics);
nlohmann::json toJson(const ASRResult& result);
TokenTiming tokenTimingFromJson(const nlohmann::json& json);
ASRPerformanceMetrics performanceMetricsFromJson(const nlohmann::json& json);
ASRResult asrResultFromJson(const nlohmann::json& json);
/// Parses text and decodes it.
ASRResult decodeASRResult(std::string_view text);

}  // namespace tessarine
