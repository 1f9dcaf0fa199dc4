#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessarine {

/// One matched pair of positions in two lists (`length` is always 1 here).
struct SequenceMatch {
    int leftStartIndex = 0;
    int rightStartIndex = 0;
    int length = 1;
    bool operator==(const SequenceMatch&) const = default;
};

namespace SequenceMatcher {

/// The longest common subsequence of `left` and `right` under `matches(l, r)`,
/// as matched position pairs in ascending order. The back-trace from the end
/// takes a match whenever the two elements match and otherwise moves up (to an
/// earlier left element) only when that keeps a strictly longer subsequence, so
/// ties move along `right`.
template <class Left, class Right, class Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(const std::vector<Left>& left, const std::vector<Right>& right,
                                                        Matcher matches) {
    const std::size_t n = left.size();
    const std::size_t m = right.size();
    std::vector<int> table((n + 1) * (m + 1), 0);
    auto cell = [&](std::size_t i, std::size_t j) -> int& { return table[i * (m + 1) + j]; };
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            cell(i, j) = matches(left[i - 1], right[j - 1]) ? cell(i - 1, j - 1) + 1
                                                            : std::max(cell(i - 1, j), cell(i, j - 1));
        }
    }
    std::vector<SequenceMatch> pairs;
    std::size_t i = n;
    std::size_t j = m;
    while (i > 0 && j > 0) {
        if (matches(left[i - 1], right[j - 1])) {
            pairs.push_back({static_cast<int>(i - 1), static_cast<int>(j - 1), 1});
            --i;
            --j;
        } else if (cell(i - 1, j) > cell(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

}  // namespace SequenceMatcher

}  // namespace tessarine
