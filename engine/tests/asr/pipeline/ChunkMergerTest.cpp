#include "asr/chunking/ChunkMerger.h"

#include <gtest/gtest.h>

namespace tessarine {
namespace {

/// Tokens with the given ids at the given frames (confidence tells the chunk apart).
std::vector<TokenRecord> tokens(std::vector<int> ids, std::vector<int> frames, float confidence) {
    std::vector<TokenRecord> out;
    for (std::size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], frames[i], confidence, 1});
    return out;
}

std::vector<int> idsOf(const std::vector<TokenRecord>& records) {
    std::vector<int> ids;
    for (const TokenRecord& r : records) ids.push_back(r.token);
    return ids;
}

TEST(ChunkMergerTest, MergesNeighbouringChunks) {
    struct Case {
        const char* name;
        std::vector<TokenRecord> left;
        std::vector<TokenRecord> right;
        std::vector<int> merged;
    };
    const Case cases[] = {
        {"no overlap in time: concatenated", tokens({1, 2}, {5, 10}, 0.9f), tokens({3, 4}, {11, 20}, 0.8f), {1, 2, 3, 4}},
        {"one token on the left: cut at the midpoint", tokens({1}, {99}, 0.9f), tokens({1, 2}, {99, 110}, 0.8f), {1, 2}},
        {"run of 2 of 5 is enough", tokens({1, 2, 3, 4, 5}, {100, 102, 104, 106, 108}, 0.9f),
         tokens({4, 5, 9}, {106, 108, 115}, 0.8f), {1, 2, 3, 4, 5, 9}},
        {"runs of 1: common subsequence, equal gaps keep the left", tokens({1, 2, 3, 4, 5}, {100, 102, 104, 106, 108}, 0.9f),
         tokens({2, 7, 4, 9}, {102, 104, 106, 115}, 0.8f), {1, 2, 3, 4, 9}},
        {"longer right gap replaces the left one", tokens({1, 2, 3, 4}, {100, 102, 104, 106}, 0.9f),
         tokens({2, 7, 8, 4, 9}, {102, 103, 104, 106, 110}, 0.8f), {1, 2, 7, 8, 4, 9}},
        {"nothing matches: midpoint", tokens({1, 2}, {100, 104}, 0.9f), tokens({3, 4}, {102, 106}, 0.8f), {1, 4}},
        {"equal ids over a second apart are a repeat, not a match", tokens({1, 2, 3}, {100, 102, 110}, 0.9f),
         tokens({9, 1, 2}, {105, 114, 116}, 0.8f), {1, 2, 1, 2}},
        {"empty right", tokens({1, 2}, {1, 2}, 0.9f), {}, {1, 2}},
        {"empty left", {}, tokens({3}, {4}, 0.8f), {3}},
    };
    const ChunkMerger merger(2.0);
    for (const Case& c : cases) EXPECT_EQ(idsOf(merger.merge(c.left, c.right)), c.merged) << c.name;
}

TEST(ChunkMergerTest, MatchedTokensComeFromTheEarlierChunk) {
    const auto merged = ChunkMerger(2.0).merge(tokens({1, 2, 3}, {100, 102, 104}, 0.9f), tokens({2, 3, 4}, {103, 105, 110}, 0.5f));
    ASSERT_EQ(idsOf(merged), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(merged[1], (TokenRecord{2, 102, 0.9f, 1}));
    EXPECT_EQ(merged[2], (TokenRecord{3, 104, 0.9f, 1}));
    EXPECT_EQ(merged[3], (TokenRecord{4, 110, 0.5f, 1}));
}

// Cases at the edges of each rule, told apart by where the kept tokens come
// from (the chunks' confidences differ) and not only by their ids.
TEST(ChunkMergerTest, RulesHoldExactlyAtTheirBoundaries) {
    struct Case {
        const char* name;
        double overlapSeconds;
        std::vector<TokenRecord> left;
        std::vector<TokenRecord> right;
        std::vector<TokenRecord> merged;
    };
    const float l = 0.9f, r = 0.5f;
    const Case cases[] = {
        // Runs (1,2) and (3,4) are equally long, so the first counts; at 2 of 5
        // it is exactly half the left overlap, which is enough. The longest
        // common subsequence would keep 3 and 4 from the left instead.
        {"a contiguous run of exactly half the left overlap decides", 2.0,
         tokens({1, 2, 9, 3, 4}, {100, 102, 104, 106, 108}, l), tokens({1, 2, 7, 8, 3, 4}, {100, 102, 104, 105, 106, 108}, r),
         {{1, 100, l, 1}, {2, 102, l, 1}, {7, 104, r, 1}, {8, 105, r, 1}, {3, 106, r, 1}, {4, 108, r, 1}}},
        {"below half, the longest common subsequence decides", 2.0,
         tokens({1, 9, 3, 9, 4}, {100, 102, 104, 106, 108}, l), tokens({1, 7, 3, 8, 4}, {100, 102, 104, 106, 108}, r),
         {{1, 100, l, 1}, {9, 102, l, 1}, {3, 104, l, 1}, {9, 106, l, 1}, {4, 108, l, 1}}},
        // leftEnd 4.08 s and rightStart 3.92 s cut at exactly 4.0 s = frame 50:
        // a left token there is after the cut, a right token there is not before it.
        {"a token on the midpoint belongs to the right", 2.0, tokens({1, 2}, {40, 50}, l), tokens({3, 4}, {49, 50}, r),
         {{1, 40, l, 1}, {4, 50, r, 1}}},
        // Half the overlap is 0.96 s here: frames 12 apart (exactly 0.96 s) do not
        // match, 11 apart do.
        {"tokens exactly the tolerance apart do not match", 1.92, tokens({5, 6}, {50, 60}, l), tokens({7, 5}, {55, 62}, r),
         {{5, 50, l, 1}, {5, 62, r, 1}}},
        {"tokens just inside the tolerance match", 1.92, tokens({5, 6}, {50, 60}, l), tokens({7, 5}, {55, 61}, r),
         {{5, 50, l, 1}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChunkMerger(c.overlapSeconds).merge(c.left, c.right), c.merged) << c.name;
    }
}

TEST(SequenceMatcherTest, FindsTheLongestCommonSubsequenceInOrder) {
    auto equal = [](int a, int b) { return a == b; };
    using M = SequenceMatch;
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1, 2, 3, 2}, std::vector<int>{2, 3, 2, 1}, equal),
              (std::vector<M>{{1, 0, 1}, {2, 1, 1}, {3, 2, 1}}));
    // On a tie the back-trace moves along the right list, so the later left element is matched.
    EXPECT_EQ(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1, 2}, std::vector<int>{2, 1}, equal),
              (std::vector<M>{{1, 0, 1}}));
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{}, std::vector<int>{1}, equal).empty());
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{1}, std::vector<int>{2}, equal).empty());
}

}  // namespace
}  // namespace tessarine
