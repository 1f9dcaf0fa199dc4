/*
 * Turns decoded token ids and their parallel arrays of frames, confidences and durations into a
 * finished ASRResult. processTranscriptionResult drives the steps: the text is joined first, the
 * timings are built separately from the same ids, and the confidence step depends on whether that
 * text came out blank. The assembler's methods are const and keep no state between calls.
 */
#include "asr/TranscriptAssembler.h"

#include <algorithm>
#include <numeric>

#include "shared/ASRConstants.h"
#include "shared/Utf8.h"

namespace tessarine {

namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581

// Scans by bytes and replaces each three-byte marker with one space. Other UTF-8 text is copied
// unchanged, since the marker's first byte cannot occur inside another character.
std::string boundariesToSpaces(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (text.compare(pos, kWordBoundary.size(), kWordBoundary) == 0) {
            out += ' ';
            pos += kWordBoundary.size();
        } else {
            out += text[pos++];
        }
    }
    return out;
}

std::string trimSpacesAndTabs(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Decodes whole code points, so whitespace other than the spaces and tabs trimmed above counts as
// blank too. Empty text is blank.
bool isBlank(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (!Utf8::isWhitespaceOrNewline(Utf8::nextScalar(text, pos))) return false;
    }
    return true;
}

}  // namespace

TranscriptAssembler::TranscriptAssembler(Vocabulary vocabulary, int sampleRate)
    : vocabulary_(std::move(vocabulary)), sampleRate_(sampleRate), logger_("ASR") {}

// Ids missing from the vocabulary are skipped. The pieces are joined before the markers are
// replaced, and the trim then removes the space left by a marker on the first word.
std::string TranscriptAssembler::convertTokensToText(std::span<const int> tokenIds) const {
    std::string joined;
    for (int id : tokenIds) {
        auto it = vocabulary_.find(id);
        if (it != vocabulary_.end()) joined += it->second;
    }
    return trimSpacesAndTabs(boundariesToSpaces(std::move(joined)));
}

std::vector<TokenTiming> TranscriptAssembler::createTokenTimings(std::span<const int> tokenIds,
                                                                 std::span<const int> timestamps,
                                                                 std::span<const float> confidences,
                                                                 std::span<const int> tokenDurations) const {
    // The arrays are matched by index, so a length mismatch gives no timings at all.
    if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
    const bool durationsGiven = !tokenDurations.empty();
    // A shorter duration list limits the output: 5 tokens with 3 durations give timings for the
    // first 3 only.
    const std::size_t n = durationsGiven ? std::min(tokenIds.size(), tokenDurations.size()) : tokenIds.size();

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorting indices keeps the parallel arrays aligned, and a stable sort leaves tokens on the
    // same frame in decoding order. Timestamps {7, 3, 3} give the order {1, 2, 0}.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return timestamps[a] < timestamps[b]; });

    constexpr double frame = ASRConstants::secondsPerEncoderFrame;
    std::vector<TokenTiming> timings;
    timings.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = order[i];
        const int duration = durationsGiven ? tokenDurations[k] : 0;
        const double start = frame * timestamps[k];
        double end = 0;
        // A token at frame 10 with duration 3 ends at frame 13. A given duration of 0 goes to the
        // other branch.
        if (durationsGiven && duration >= 1) {
            end = start + std::max(frame, frame * duration);
        } else {
            end = start + frame;
            // Without a duration a token lasts until the next one starts.
            if (i + 1 < n) end = std::max(end, frame * timestamps[order[i + 1]]);
        }
        // Keeps every token at least a millisecond long, whatever the frame length.
        end = std::max(end, start + 0.001);

        const int id = tokenIds[k];
        auto it = vocabulary_.find(id);
        // An unknown id stays visible here as "token_42", though convertTokensToText leaves it out
        // of the text.
        std::string text = it != vocabulary_.end() ? it->second : "token_" + std::to_string(id);
        timings.push_back(TokenTiming{boundariesToSpaces(std::move(text)), id, start, end, confidences[k]});
    }
    return timings;
}

// Averages the token confidences, so 0.9 and 0.7 give about 0.8, and clamps the mean to the
// allowed range. Blank text gets the minimum before the list is looked at; a missing or mismatched
// list gives a neutral 0.5 and a warning.
float TranscriptAssembler::calculateConfidence(std::size_t tokenCount, bool isEmpty,
                                               std::span<const float> tokenConfidences) const {
    if (isEmpty) return ASRConstants::minConfidence;
    if (tokenConfidences.empty() || tokenConfidences.size() != tokenCount) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    double sum = 0;
    for (float c : tokenConfidences) sum += c;
    const auto mean = static_cast<float>(sum / static_cast<double>(tokenConfidences.size()));
    return std::clamp(mean, ASRConstants::minConfidence, ASRConstants::maxConfidence);
}

ASRResult TranscriptAssembler::processTranscriptionResult(std::span<const int> tokenIds,
                                                          std::span<const int> timestamps,
                                                          std::span<const float> confidences,
                                                          std::span<const int> tokenDurations,
                                                          int /*encoderSequenceLength*/,
                                                          std::span<const float> audioSamples,
                                                          double processingTime) const {
    ASRResult result;
    result.text = convertTokensToText(tokenIds);
    // The optional is always set here, and holds an empty list when the arrays do not match.
    result.tokenTimings = createTokenTimings(tokenIds, timestamps, confidences, tokenDurations);
    // Blankness is judged on the text, so tokens that are all unknown to the vocabulary also get
    // the minimum confidence.
    result.confidence = calculateConfidence(tokenIds.size(), isBlank(result.text), confidences);
    // For example, 48000 samples at a rate of 16000 are 3 seconds.
    result.duration = static_cast<double>(audioSamples.size()) / static_cast<double>(sampleRate_);
    result.processingTime = processingTime;
    return result;
}

}  // namespace tessarine
