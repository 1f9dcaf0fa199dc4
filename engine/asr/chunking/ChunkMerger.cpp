/*
 * Joins the tokens of two overlapping chunks so that speech decoded twice appears once. merge
 * narrows both lists to the tokens near the shared time, looks for tokens agreeing in id and time,
 * and splices the lists at those; without an agreement it cuts both at one point in time. Matches
 * refer to positions in the narrowed lists, and IndexedToken::index leads back to the full ones.
 * Both inputs must be in time order, since their last and first tokens are taken as the bounds of
 * the overlap.
 */
#include "asr/chunking/ChunkMerger.h"

#include <cmath>

#include "shared/ASRConstants.h"

namespace tessarine {

namespace {

constexpr double kFrameSeconds = ASRConstants::secondsPerEncoderFrame;

double startOf(const TokenRecord& t) { return kFrameSeconds * t.timestamp; }

IndexedToken indexed(const std::vector<TokenRecord>& list, std::size_t i) {
    const double start = startOf(list[i]);
    // Every token counts as one frame long here; the duration from the decoder plays no part in
    // merging.
    return {static_cast<int>(i), list[i], start, start + kFrameSeconds};
}

void append(std::vector<TokenRecord>& out, const std::vector<TokenRecord>& from, std::size_t begin, std::size_t end) {
    if (begin < end) out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(begin), from.begin() + static_cast<std::ptrdiff_t>(end));
}

/// The longest run of consecutive matches (the first of equal length in
/// left-then-right order).
std::vector<SequenceMatch> longestContiguousRun(const std::vector<IndexedToken>& left,
                                                const std::vector<IndexedToken>& right,
                                                const auto& matches) {
    // Each matching pair is tried as the start of a run and followed while both lists keep
    // matching. For left ids 5 6 7 8 and right ids 6 7 9 at close times, the run starts at (1, 0)
    // with length 2 and yields the pairs (1, 0) and (2, 1).
    std::size_t bestLength = 0, bestLeft = 0, bestRight = 0;
    for (std::size_t k = 0; k < left.size(); ++k) {
        for (std::size_t r = 0; r < right.size(); ++r) {
            if (!matches(left[k], right[r])) continue;
            std::size_t length = 0;
            while (k + length < left.size() && r + length < right.size() && matches(left[k + length], right[r + length])) {
                ++length;
            }
            if (length > bestLength) {
                bestLength = length;
                bestLeft = k;
                bestRight = r;
            }
        }
    }
    std::vector<SequenceMatch> run;
    for (std::size_t j = 0; j < bestLength; ++j) {
        run.push_back({static_cast<int>(bestLeft + j), static_cast<int>(bestRight + j), 1});
    }
    return run;
}

}  // namespace

bool ChunkMerger::matches(const IndexedToken& a, const IndexedToken& b) const {
    // The time limit keeps a repeated word from matching an earlier or later occurrence. With a 2
    // s overlap it is 1 s: starts 12 frames (0.96 s) apart can match, 13 frames (1.04 s) cannot.
    return a.token.token == b.token.token && std::fabs(a.start - b.start) < overlapSeconds_ * 0.5;
}

std::vector<TokenRecord> ChunkMerger::merge(const std::vector<TokenRecord>& left,
                                            const std::vector<TokenRecord>& right) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double leftEnd = startOf(left.back()) + kFrameSeconds;
    const double rightStart = startOf(right.front());
    if (leftEnd <= rightStart) {
        std::vector<TokenRecord> out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    }

    std::vector<IndexedToken> overlapLeft;
    for (std::size_t i = 0; i < left.size(); ++i) {
        IndexedToken t = indexed(left, i);
        // Both regions reach one overlap length beyond the shared time, which leaves room for
        // timing differences between the chunks. With leftEnd 20.0, rightStart 18.0 and a 2 s
        // overlap, left tokens ending after 16.0 and right tokens starting before 22.0 are
        // compared.
        if (t.end > rightStart - overlapSeconds_) overlapLeft.push_back(t);
    }
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < right.size(); ++i) {
        IndexedToken t = indexed(right, i);
        if (t.start < leftEnd + overlapSeconds_) overlapRight.push_back(t);
    }
    if (overlapLeft.size() < 2 || overlapRight.size() < 2) return mergeByMidpoint(left, right, leftEnd, rightStart);

    auto match = [this](const IndexedToken& a, const IndexedToken& b) { return matches(a, b); };
    const std::vector<SequenceMatch> run = longestContiguousRun(overlapLeft, overlapRight, match);
    // The division rounds down, so a run of 3 is enough for 7 left tokens.
    if (!run.empty() && run.size() >= overlapLeft.size() / 2) {
        return mergeUsingMatches(run, overlapLeft, overlapRight, left, right);
    }
    // Unlike a run, a subsequence may skip tokens that only one chunk has, so it can still line up
    // lists that differ in the middle.
    const std::vector<SequenceMatch> common =
        SequenceMatcher::findLongestCommonSubsequence(overlapLeft, overlapRight, match);
    if (!common.empty()) return mergeUsingMatches(common, overlapLeft, overlapRight, left, right);
    return mergeByMidpoint(left, right, leftEnd, rightStart);
}

std::vector<TokenRecord> ChunkMerger::mergeUsingMatches(const std::vector<SequenceMatch>& matches,
                                                        const std::vector<IndexedToken>& overlapLeft,
                                                        const std::vector<IndexedToken>& overlapRight,
                                                        const std::vector<TokenRecord>& left,
                                                        const std::vector<TokenRecord>& right) {
    std::vector<std::size_t> leftIndices, rightIndices;
    for (const SequenceMatch& m : matches) {
        leftIndices.push_back(static_cast<std::size_t>(overlapLeft[static_cast<std::size_t>(m.leftStartIndex)].index));
        rightIndices.push_back(static_cast<std::size_t>(overlapRight[static_cast<std::size_t>(m.rightStartIndex)].index));
    }
    std::vector<TokenRecord> out;
    if (leftIndices.empty()) return out;
    append(out, left, 0, leftIndices.front());
    for (std::size_t m = 0; m < leftIndices.size(); ++m) {
        out.push_back(left[leftIndices[m]]);
        if (m + 1 == leftIndices.size()) break;
        // Both index lists must be strictly ascending: these are unsigned subtractions and would
        // wrap around otherwise.
        const std::size_t leftGap = leftIndices[m + 1] - leftIndices[m] - 1;
        const std::size_t rightGap = rightIndices[m + 1] - rightIndices[m] - 1;
        // The side with more tokens between two matches is taken whole, never a mix. With matches
        // at left 4 and 6 and right 1 and 4, the gaps are 1 and 2, so right tokens 2 and 3 go in.
        if (rightGap > leftGap) {
            append(out, right, rightIndices[m] + 1, rightIndices[m + 1]);
        } else {
            append(out, left, leftIndices[m] + 1, leftIndices[m + 1]);
        }
    }
    // Left tokens after the last match are dropped, as are right tokens before the first: left 5 6
    // 7 8 and right 6 7 9, matched on 6 and 7, give 5 6 7 9.
    append(out, right, rightIndices.back() + 1, right.size());
    return out;
}

std::vector<TokenRecord> ChunkMerger::mergeByMidpoint(const std::vector<TokenRecord>& left,
                                                      const std::vector<TokenRecord>& right, double leftEnd,
                                                      double rightStart) {
    // The two tests below complement each other, so for a given start time only one list
    // contributes. Bounds of 20.0 and 18.0 cut at 19.0, and a token starting exactly there comes
    // from the right.
    const double cutoff = (leftEnd + rightStart) / 2;
    std::vector<TokenRecord> out;
    for (const TokenRecord& t : left) {
        if (startOf(t) < cutoff) out.push_back(t);
    }
    for (const TokenRecord& t : right) {
        if (startOf(t) >= cutoff) out.push_back(t);
    }
    return out;
}

}  // namespace tessarine
