#pragma once

#include <vector>

#include "asr/chunking/SequenceMatcher.h"

namespace tessarine {

/// One decoded token of a chunk: vocabulary id, global encoder frame,
/// confidence and duration in frames. A plain value.
struct TokenRecord {
    int token = 0;
    int timestamp = 0;
    float confidence = 0;
    int duration = 0;
    bool operator==(const TokenRecord&) const = default;
};

/// A token of an overlap region while merging: its position in its chunk's
/// list and its time span in seconds.
struct IndexedToken {
    int index = 0;
    TokenRecord token;
    double start = 0;
    double end = 0;
};

/// Stitches the token lists of two neighbouring chunks where they overlap in
/// time. Tokens match when their ids are equal and they start less than half
/// the overlap apart; matched tokens are kept from the earlier chunk.
///
/// Thread safety: immutable; use from any thread.
class ChunkMerger {
public:
    explicit ChunkMerger(double overlapSeconds = 2.0) : overlapSeconds_(overlapSeconds) {}

    /// `left` (the earlier chunk) and `right` merged:
    /// - either empty: the other;
    /// - no overlap in time: left then right;
    /// - fewer than two tokens on either side of the overlap: cut at the middle
    ///   of the overlap (mergeByMidpoint);
    /// - else the longest contiguous run of matches when it is at least half
    ///   the left overlap, else the longest common subsequence, else the cut.
    std::vector<TokenRecord> merge(const std::vector<TokenRecord>& left, const std::vector<TokenRecord>& right) const;

    /// Left tokens before the first match, each matched left token with, between
    /// two matches, the longer of the two gaps (the left one on equal length),
    /// then the right tokens after the last match. `matches` index the overlap lists.
    static std::vector<TokenRecord> mergeUsingMatches(const std::vector<SequenceMatch>& matches,
                                                      const std::vector<IndexedToken>& overlapLeft,
                                                      const std::vector<IndexedToken>& overlapRight,
                                                      const std::vector<TokenRecord>& left,
                                                      const std::vector<TokenRecord>& right);

    /// Left tokens starting before the middle of [rightStart, leftEnd], then
    /// right tokens starting at or after it.
    static std::vector<TokenRecord> mergeByMidpoint(const std::vector<TokenRecord>& left,
                                                    const std::vector<TokenRecord>& right, double leftEnd,
                                                    double rightStart);

    double overlapSeconds() const noexcept { return overlapSeconds_; }

private:
    bool matches(const IndexedToken& a, const IndexedToken& b) const;

    double overlapSeconds_;
};

}  // namespace tessarine
