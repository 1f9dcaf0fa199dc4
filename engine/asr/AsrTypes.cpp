/*
 * Builds the shared default settings, formats and copies result records, and converts those
 * records to and from JSON. Each toJson overload writes one record type, and the result's overload
 * calls the other two for its nested parts. Decoding runs the same way in reverse: decodeASRResult
 * parses the text and asrResultFromJson reads the fields, calling the nested readers. Small
 * helpers do the checking, so a bad field surfaces as a ResultDecodingError that names the key and
 * the record.
 */
#include "asr/AsrTypes.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tessarine {

using nlohmann::json;

// The static is built on the first call, which C++ makes thread-safe, and callers then share that
// one object by reference.
const TdtConfig& TdtConfig::defaults() {
    static const TdtConfig config{};
    return config;
}

// The concurrency limit is applied only here: 0 and -3 become 1 and 6 stays 6, but the field is
// public, so a later assignment is stored as given.
ASRConfig::ASRConfig(int sampleRate_, TdtConfig tdtConfig_, int encoderHiddenSize_, int parallelChunkConcurrency_,
                     bool streamingEnabled_, int streamingThreshold_, bool melChunkContext_, bool dualDecodeArbitration_)
    : sampleRate(sampleRate_),
      tdtConfig(std::move(tdtConfig_)),
      encoderHiddenSize(encoderHiddenSize_),
      parallelChunkConcurrency(parallelChunkConcurrency_ < 2 ? 1 : parallelChunkConcurrency_),
      streamingEnabled(streamingEnabled_),
      streamingThreshold(streamingThreshold_),
      melChunkContext(melChunkContext_),
      dualDecodeArbitration(dualDecodeArbitration_) {}

const ASRConfig& ASRConfig::defaults() {
    static const ASRConfig config{};
    return config;
}

// The GPU figure is optional, so it is formatted apart and appended last, with "N/A" standing for
// an unset value. snprintf cuts the main part at 511 characters rather than writing past the
// buffer.
std::string ASRPerformanceMetrics::summary() const {
    char buffer[512];
    std::string gpu = "N/A";
    if (gpuUtilization) {
        char g[32];
        std::snprintf(g, sizeof g, "%.1f%%", static_cast<double>(*gpuUtilization));
        gpu = g;
    }
    std::snprintf(buffer, sizeof buffer,
                  "Performance Metrics:\n- Preprocessor: %.3fs\n- Encoder: %.3fs\n- Decoder: %.3fs\n- Total: %.3fs\n"
                  "- RTFx: %.1fx real-time\n- Peak Memory: %.1f MB\n- GPU Utilization: ",
                  preprocessorTime, encoderTime, decoderTime, totalProcessingTime, static_cast<double>(rtfx),
                  static_cast<double>(peakMemoryMB));
    return std::string(buffer) + gpu;
}

// Both values are narrowed before dividing: 30 s of audio processed in 1.5 s gives 20. A zero
// divisor follows IEEE rules, so 30 / 0 is infinity and 0 / 0 is NaN.
float ASRResult::rtfx() const noexcept {
    return static_cast<float>(duration) / static_cast<float>(processingTime);
}

// Everything else is carried over, so confidence and tokenTimings still describe the text before
// rescoring. Passing nullopt for a list clears it instead of keeping the old one.
ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

namespace {

/// A 32-bit float as the double with the same shortest decimal form, so 0.1f is
/// written as 0.1 rather than 0.10000000149011612.
double floatForJson(float value) {
    // NaN and infinity have no decimal digits to go through; they are passed on for finiteOrNull
    // to turn into null.
    if (!std::isfinite(value)) return static_cast<double>(value);
    // The shortest form of a float fits easily in 32 characters, so the error branch below is only
    // a fallback.
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) return static_cast<double>(value);
    double out = 0;
    // to_chars and from_chars ignore the locale, so a decimal comma setting cannot break this
    // round trip.
    std::from_chars(text, end, out);
    return out;
}

// JSON has no spelling for NaN or infinity, so both become null. readDouble turns null into NaN,
// which means an infinity comes back as NaN.
json finiteOrNull(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// The returned reference points into `object` and is valid only while that document lives. The
// type is tested first because find() on a non-object just reports "not found", which would give a
// misleading missing-key message.
const json& requireKey(const json& object, const char* key, const char* record) {
    if (!object.is_object()) throw ResultDecodingError(std::string(record) + " is not an object");
    auto it = object.find(key);
    if (it == object.end()) throw ResultDecodingError("missing key '" + std::string(key) + "' in " + record);
    return *it;
}

// The key must be present, but its value may be null, the written form of a non-finite number.
// Integers are accepted as well, so 3 reads as 3.0.
double readDouble(const json& object, const char* key, const char* record) {
    const json& v = requireKey(object, key, record);
    if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (!v.is_number()) throw ResultDecodingError("'" + std::string(key) + "' in " + record + " is not a number");
    return v.get<double>();
}

float readFloat(const json& object, const char* key, const char* record) {
    return static_cast<float>(readDouble(object, key, record));
}

// A missing key and null both give nullopt, while an empty array gives a present but empty list. A
// single non-string element rejects the whole list.
std::optional<std::vector<std::string>> readStrings(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_array()) throw ResultDecodingError("'" + std::string(key) + "' in ASRResult is not a list");
    std::vector<std::string> out;
    for (const json& s : *it) {
        if (!s.is_string()) throw ResultDecodingError("'" + std::string(key) + "' in ASRResult holds a non-string");
        out.push_back(s.get<std::string>());
    }
    return out;
}

}  // namespace

// Only confidence is a 32-bit float, so only it needs floatForJson; the times are doubles already.
json toJson(const TokenTiming& t) {
    return json{{"token", t.token},
                {"tokenId", t.tokenId},
                {"startTime", finiteOrNull(t.startTime)},
                {"endTime", finiteOrNull(t.endTime)},
                {"confidence", finiteOrNull(floatForJson(t.confidence))}};
}

json toJson(const ASRPerformanceMetrics& m) {
    json j{{"preprocessorTime", finiteOrNull(m.preprocessorTime)},
           {"encoderTime", finiteOrNull(m.encoderTime)},
           {"decoderTime", finiteOrNull(m.decoderTime)},
           {"totalProcessingTime", finiteOrNull(m.totalProcessingTime)},
           {"rtfx", finiteOrNull(floatForJson(m.rtfx))},
           {"peakMemoryMB", finiteOrNull(floatForJson(m.peakMemoryMB))}};
    // An unset value leaves the key out. A NaN is written as null, which
    // performanceMetricsFromJson reads back as unset.
    if (m.gpuUtilization) j["gpuUtilization"] = finiteOrNull(floatForJson(*m.gpuUtilization));
    return j;
}

json toJson(const ASRResult& r) {
    json j{{"text", r.text},
           {"confidence", finiteOrNull(floatForJson(r.confidence))},
           {"duration", finiteOrNull(r.duration)},
           {"processingTime", finiteOrNull(r.processingTime)}};
    // A present but empty list is written as [], which keeps it distinct from an absent one when
    // read back.
    if (r.tokenTimings) {
        json list = json::array();
        for (const auto& t : *r.tokenTimings) list.push_back(toJson(t));
        j["tokenTimings"] = std::move(list);
    }
    if (r.performanceMetrics) j["performanceMetrics"] = toJson(*r.performanceMetrics);
    if (r.ctcDetectedTerms) j["ctcDetectedTerms"] = *r.ctcDetectedTerms;
    if (r.ctcAppliedTerms) j["ctcAppliedTerms"] = *r.ctcAppliedTerms;
    return j;
}

TokenTiming tokenTimingFromJson(const json& j) {
    const char* record = "TokenTiming";
    TokenTiming t;
    const json& token = requireKey(j, "token", record);
    if (!token.is_string()) throw ResultDecodingError("'token' in TokenTiming is not a string");
    t.token = token.get<std::string>();
    const json& id = requireKey(j, "tokenId", record);
    // A number with a fraction part, even 5.0, is refused here, and so is null, unlike in the
    // fields read by readDouble.
    if (!id.is_number_integer()) throw ResultDecodingError("'tokenId' in TokenTiming is not an integer");
    t.tokenId = id.get<int>();
    t.startTime = readDouble(j, "startTime", record);
    t.endTime = readDouble(j, "endTime", record);
    t.confidence = readFloat(j, "confidence", record);
    return t;
}

ASRPerformanceMetrics performanceMetricsFromJson(const json& j) {
    const char* record = "ASRPerformanceMetrics";
    ASRPerformanceMetrics m;
    m.preprocessorTime = readDouble(j, "preprocessorTime", record);
    m.encoderTime = readDouble(j, "encoderTime", record);
    m.decoderTime = readDouble(j, "decoderTime", record);
    m.totalProcessingTime = readDouble(j, "totalProcessingTime", record);
    m.rtfx = readFloat(j, "rtfx", record);
    m.peakMemoryMB = readFloat(j, "peakMemoryMB", record);
    // The required reads above have already proved that `j` is an object. Null is caught here
    // because readFloat would turn it into a NaN that counts as set.
    if (auto it = j.find("gpuUtilization"); it != j.end() && !it->is_null()) {
        m.gpuUtilization = readFloat(j, "gpuUtilization", record);
    }
    return m;
}

ASRResult asrResultFromJson(const json& j) {
    const char* record = "ASRResult";
    ASRResult r;
    const json& text = requireKey(j, "text", record);
    if (!text.is_string()) throw ResultDecodingError("'text' in ASRResult is not a string");
    r.text = text.get<std::string>();
    r.confidence = readFloat(j, "confidence", record);
    r.duration = readDouble(j, "duration", record);
    r.processingTime = readDouble(j, "processingTime", record);
    if (auto it = j.find("tokenTimings"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw ResultDecodingError("'tokenTimings' in ASRResult is not a list");
        std::vector<TokenTiming> timings;
        // One malformed entry throws out of the whole decode, so no partly filled result is
        // returned.
        for (const json& t : *it) timings.push_back(tokenTimingFromJson(t));
        r.tokenTimings = std::move(timings);
    }
    if (auto it = j.find("performanceMetrics"); it != j.end() && !it->is_null()) {
        r.performanceMetrics = performanceMetricsFromJson(*it);
    }
    r.ctcDetectedTerms = readStrings(j, "ctcDetectedTerms");
    r.ctcAppliedTerms = readStrings(j, "ctcAppliedTerms");
    return r;
}

ASRResult decodeASRResult(std::string_view text) {
    json j;
    // Only the parse needs translating: asrResultFromJson reports bad fields as
    // ResultDecodingError itself.
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        throw ResultDecodingError(e.what());
    }
    return asrResultFromJson(j);
}

}  // namespace tessarine
