// Counts every global operator new while a decoder call runs, to show that the
// per-step path allocates nothing: a window three times as long, with three
// times the steps, must allocate exactly as often as the short one.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>

#include "DecoderTestSupport.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long long> gAllocations{0};

void* countedAllocation(std::size_t size, std::size_t alignment) {
    if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0) size = 1;
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size, 0); }
void* operator new[](std::size_t size) { return countedAllocation(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return countedAllocation(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAllocation(size, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace tessarine {
namespace {

using namespace decodertest;

/// Every four frames: two emissions on the first (zero duration, then one),
/// a blank of duration 0, and a blank that jumps two frames. With `topK`, every
/// decision carries top-K lists of that length, as a real joint's do, and the
/// joint declares them with that fixed length.
testing::JointScript repeatingScript(int frames, std::optional<int> topK = std::nullopt) {
    testing::JointScript script;
    script.encoderHiddenSize = kHidden;
    script.topKLength = topK;
    auto withTopK = [&](ScriptedDecision d) {
        if (topK) {
            d.topKIds = std::vector<int>(static_cast<std::size_t>(*topK), d.token);
            d.topKLogits = std::vector<float>(static_cast<std::size_t>(*topK), 1.0f);
        }
        return d;
    };
    script.fallback = withTopK(script.fallback);
    for (int f = 0; f < frames; f += 4) {
        script.on(f, 7, {withTopK(token(8, 1))}).on(f, std::nullopt, {withTopK(token(7, 0))});
        script.on(f + 1, std::nullopt, {withTopK(blank(0))});
        script.on(f + 2, std::nullopt, {withTopK(blank(2))});
    }
    return script;
}

struct Counted {
    long long allocations;
    std::size_t tokens;
};

TEST(DecoderAllocationTest, StepsAllocateNothing) {
    // A joint that declares top-K outputs, asked with and without a language
    // hint: with one the steps write the lists into backings, without one the
    // joint is told to leave them out.
    const Vocabulary vocabulary{{7, "▁seven"}, {8, "▁eight"}};
    struct Row {
        const char* name;
        std::optional<int> topK;
        std::optional<Language> language;
    };
    const Row rows[] = {
        {"no top-K", std::nullopt, std::nullopt},
        {"top-K joint without a language hint", 4, std::nullopt},
        {"top-K joint with a language hint", 4, Language::english},
    };
    ASRConfig config;
    config.encoderHiddenSize = kHidden;
    const auto decoderModel = testing::makeStandInDecoder();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto jointModel = testing::makeStandInJoint(repeatingScript(120, row.topK));

        auto decodeCounting = [&](int frames) {
            const auto encoder = testing::makeFrameIndexedEncoderOutput(frames, kHidden, false);
            TdtDecoderState state = TdtDecoderState::init(2);
            TdtHypothesis h;
            gAllocations = 0;
            gCounting = true;
            {
                TdtDecoderV3 decoder(config);
                h = decoder.decodeWithTimings(encoder, frames, frames, *decoderModel, *jointModel, state, 0, true, 0,
                                              row.language, &vocabulary, std::nullopt, std::nullopt,
                                              std::stop_token{});
            }
            gCounting = false;
            return Counted{gAllocations.load(), h.tokenIds.size()};
        };

        decodeCounting(40);  // first-use initialisation outside the comparison
        const Counted shortWindow = decodeCounting(40);
        const Counted longWindow = decodeCounting(120);
        std::cout << row.name << ": allocations per decoder call: " << shortWindow.allocations << " ("
                  << shortWindow.tokens << " tokens), " << longWindow.allocations << " (" << longWindow.tokens
                  << " tokens)\n";
        EXPECT_EQ(shortWindow.tokens, 20u);
        EXPECT_EQ(longWindow.tokens, 60u);
        EXPECT_GT(shortWindow.allocations, 0);  // the counter is live
        EXPECT_EQ(longWindow.allocations, shortWindow.allocations);
    }
}

}  // namespace
}  // namespace tessarine
