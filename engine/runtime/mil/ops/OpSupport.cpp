/*
 * Does the shape arithmetic, element conversion and type-name lookup that operator kernels build
 * on. broadcastShapes settles the common output shape, and broadcastStrides then tells how each
 * operand is walked at that shape's rank. The functions share no state; bad shapes and unknown
 * type names end in a failure report or an OpError.
 */
#include "runtime/mil/ops/OpSupport.h"

namespace tessarine::ml::mil::ops {

Shape broadcastShapes(const InputAccess& ctx, const Shape& a, const Shape& b) {
    const std::size_t rank = std::max(a.rank(), b.rank());
    Shape out;
    out.resize(rank);
    for (std::size_t k = 0; k < rank; ++k) {
        // Shapes are aligned at their last dimension and missing leading ones count as 1, so [3,
        // 1] with [4] gives [3, 4].
        const std::int64_t da = k + a.rank() >= rank ? a[k + a.rank() - rank] : 1;
        const std::int64_t db = k + b.rank() >= rank ? b[k + b.rank() - rank] : 1;
        if (da != db && da != 1 && db != 1) {
            ctx.fail("shapes " + a.toString() + " and " + b.toString() + " do not broadcast");
        }
        out[k] = da == 1 ? db : da;
    }
    return out;
}

std::array<std::int64_t, kMaxRank> broadcastStrides(const Shape& shape, const Shape& out) {
    std::array<std::int64_t, kMaxRank> strides{};
    const std::size_t offset = out.rank() - shape.rank();
    std::int64_t stride = 1;
    for (std::size_t k = shape.rank(); k-- > 0;) {
        // Stride 0 makes a size-1 dimension reread its element. Shape [3, 1] inside [2, 3, 4]
        // gives strides [0, 1, 0]. The rank of `out` must not be below that of `shape`, or
        // `offset` wraps.
        strides[k + offset] = shape[k] == 1 ? 0 : stride;
        stride *= shape[k];
    }
    return strides;
}

void convertElements(const Tensor& src, std::int64_t srcOffset, const Tensor& dst, std::int64_t dstOffset,
                     std::int64_t count) {
    if (src.storage() == dst.storage()) {
        std::memcpy(static_cast<std::byte*>(dst.data) + dstOffset * 4, static_cast<const std::byte*>(src.data) + srcOffset * 4,
                    static_cast<std::size_t>(count) * 4);
        return;
    }
    if (dst.storage() == Storage::f32) {
        for (std::int64_t i = 0; i < count; ++i) dst.f32()[dstOffset + i] = static_cast<float>(src.i32()[srcOffset + i]);
    } else {
        // The cast drops the fraction, so -1.7 becomes -1.
        for (std::int64_t i = 0; i < count; ++i) dst.i32()[dstOffset + i] = static_cast<std::int32_t>(src.f32()[srcOffset + i]);
    }
}

AxisSplit splitAt(const Shape& shape, std::size_t axis) {
    AxisSplit s;
    for (std::size_t k = 0; k < axis; ++k) s.outer *= shape[k];
    s.size = shape[axis];
    for (std::size_t k = axis + 1; k < shape.rank(); ++k) s.inner *= shape[k];
    return s;
}

DType dtypeParam(const InputAccess& ctx, const char* name) {
    const std::string text = ctx.stringParam(name);
    // The conversion tools also write "int32"-like names for these types.
    if (text == "fp32" || text == "float32") return DType::fp32;
    if (text == "fp16" || text == "float16") return DType::fp16;
    if (auto t = dtypeFromName(text)) return *t;
    throw OpError("unknown element type '" + text + "'");
}

}  // namespace tessarine::ml::mil::ops
