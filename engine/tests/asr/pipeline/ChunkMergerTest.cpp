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
