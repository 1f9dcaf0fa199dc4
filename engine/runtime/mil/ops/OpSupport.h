#pragma once

// Helpers the operation families share: axes, broadcasting, typed loops.

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/mil/OpKernel.h"

namespace tessarine::ml::mil::ops {

/// `axis` in [-rank, rank) made non-negative; fails otherwise.
inline std::size_t normalizeAxis(const InputAccess& ctx, std::int64_t axis, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    if (axis < -r || axis >= r) {
        ctx.fail("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    }
    return static_cast<std::size_t>(axis < 0 ? axis + r : axis);
}

/// The numpy broadcast of two shapes; fails when they are incompatible.
Shape broadcastShapes(const InputAccess& ctx, const Shape& a, const Shape& b);

/// Strides (in elements) of dense `shape` as read at the rank of `out`, 0 along
/// broadcast dimensions.
std::array<std::int64_t, kMaxRank> broadcastStrides(const Shape& shape, const Shape& out);

/// Element i of a tensor converted to T.
template <class T> inline T valueAs(const Tensor& t, std::int64_t i) noexcept {
    return t.storage() == Storage::f32 ? static_cast<T>(t.f32()[i]) : static_cast<T>(t.i32()[i]);
}

/// Copies `count` elements between tensors of any storage (converting).
void convertElements(const Tensor& src, std::int64_t srcOffset, const Tensor& dst, std::int64_t dstOffset,
                     std::int64_t count);

/// Treats `shape` as [outer, size, inner] around `axis`.
struct AxisSplit {
    std::int64_t outer = 1, size = 1, inner = 1;
};
AxisSplit splitAt(const Shape& shape, std::size_t axis);

/// Runs `body(begin, end)` over [0, n) on up to `threads` threads when `work`
/// (a rough count of element operations) is large enough to pay for waking them.
template <class F>
void parallelFor(std::int64_t n, std::int64_t work, int threads, F&& body) {
    constexpr std::int64_t kParallelWork = std::int64_t{1} << 15;
    if (threads <= 1 || n <= 1 || work < kParallelWork) {
        body(std::int64_t{0}, n);
        return;
    }
    const int count = static_cast<int>(std::min<std::int64_t>(threads, n));
#pragma omp parallel num_threads(count)
    {
        const int t = omp_get_thread_num();
        const int c = omp_get_num_threads();
        const std::int64_t chunk = (n + c - 1) / c;
        const std::int64_t begin = std::min(n, chunk * t);
        const std::int64_t end = std::min(n, begin + chunk);
        if (begin < end) body(begin, end);
    }
}

/// Calls `f(outIndex, inIndex, n, steps)` for runs of `n` consecutive output
/// elements, where input k starts at inIndex[k] and advances by steps[k] (0 or 1)
/// per element. Dimensions are merged where possible so that runs are long; runs
/// are spread over `threads` when the output is large.
template <std::size_t N, class F>
void forEachRun(const Shape& out, const std::array<const Shape*, N>& inputs, int threads, F&& f) {
    const std::size_t rank = out.rank();
    std::array<std::array<std::int64_t, kMaxRank>, N> strides;
    for (std::size_t i = 0; i < N; ++i) strides[i] = broadcastStrides(*inputs[i], out);
    // Merge adjacent dimensions that every operand walks contiguously.
    std::array<std::int64_t, kMaxRank> dims{};
    std::array<std::array<std::int64_t, kMaxRank>, N> st{};
    std::size_t m = 0;
    for (std::size_t k = 0; k < rank; ++k) {
        if (out[k] == 1) continue;
        bool merge = m > 0;
        for (std::size_t i = 0; i < N && merge; ++i) merge = st[i][m - 1] == strides[i][k] * out[k];
        if (merge) {
            dims[m - 1] *= out[k];
            for (std::size_t i = 0; i < N; ++i) st[i][m - 1] = strides[i][k];
        } else {
            dims[m] = out[k];
            for (std::size_t i = 0; i < N; ++i) st[i][m] = strides[i][k];
            ++m;
        }
    }
    if (out.count() == 0) return;
    if (m == 0) {
        std::array<std::int64_t, N> zero{}, steps{};
        f(std::int64_t{0}, zero, std::int64_t{1}, steps);
        return;
    }
    const std::int64_t run = dims[m - 1];
    std::array<std::int64_t, N> steps{};
    for (std::size_t i = 0; i < N; ++i) steps[i] = st[i][m - 1];
    std::int64_t outer = 1;
    for (std::size_t k = 0; k + 1 < m; ++k) outer *= dims[k];
    parallelFor(outer, outer * run, threads, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t o = begin; o < end; ++o) {
            std::array<std::int64_t, N> index{};
            std::int64_t rest = o;
            for (std::size_t k = m - 1; k-- > 0;) {
                const std::int64_t c = rest % dims[k];
                rest /= dims[k];
                for (std::size_t i = 0; i < N; ++i) index[i] += c * st[i][k];
            }
            f(o * run, index, run, steps);
        }
    });
}

/// Output `index` of a kernel whose output has the shape and type of input `name`.
inline void sameAsInput(PlanContext& ctx, const char* name, std::size_t index = 0) {
    const ValueInfo& in = ctx.input(name);
    ctx.output(index, in.dtype, in.shape);
}

/// The element type named by a `dtype` parameter ("fp32", "int32", ...).
DType dtypeParam(const InputAccess& ctx, const char* name);

}  // namespace tessarine::ml::mil::ops
