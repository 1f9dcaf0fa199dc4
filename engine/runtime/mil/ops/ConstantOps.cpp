// Constants and the weight-decompression operations: `const` and the
// `constexpr_*` family of the iOS 16 and iOS 18 opsets. All of them are folded
// when the program is loaded; compressed weights stay compressed until a kernel
// takes them (the matrix kernels take 8-bit weights as they are).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/mil/CompressedWeights.h"
#include "runtime/mil/OpKernel.h"

namespace tessarine::ml::mil {

namespace {

// Turns constant operands into ConstValues before execution, so run is empty for every kernel
// here. FoldedKernel::plan calls the subclass's fold and declares the dtype and shape of each
// result, so a subclass supplies nothing but fold. Each fold checks its operands first and then
// mostly wraps them, still compressed, in a weight object from one of the make*Weight functions.
// The sparse-to-sparse kernels differ: they rebuild a dense tensor, decompress it to floats and
// keep the values under the mask. The checks rely on ctx.fail not returning, since the code after
// them uses what they have just tested.
class ConstKernel final : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        const ConstPtr v = ctx.requireConstant("val");
        ctx.output(0, v->dtype(), v->shape());
    }
    void run(RunContext&) const override {}
    // Hands on the same shared pointer that plan looked at, so folding a const copies no data.
    std::vector<ConstPtr> fold(PlanContext& ctx) const override { return {ctx.requireConstant("val")}; }
};

/// Shared by the constexpr kernels: plan by folding.
class FoldedKernel : public OpKernel {
public:
    void plan(PlanContext& ctx) const override {
        // The folded values are dropped when plan returns and only their types and shapes are
        // declared. A separate call of fold must therefore give the same outputs in the same
        // order.
        const std::vector<ConstPtr> outputs = fold(ctx);
        for (std::size_t i = 0; i < outputs.size(); ++i) ctx.output(i, outputs[i]->dtype(), outputs[i]->shape());
    }
    void run(RunContext&) const override {}
};

std::int64_t normalisedAxis(const InputAccess& ctx, std::int64_t axis, std::size_t rank) {
    const auto r = static_cast<std::int64_t>(rank);
    // Valid axes run from -rank to rank - 1; for rank 4, -1 becomes 3 and 4 fails. Callers index a
    // Shape with the result, so it must never be negative.
    if (axis < -r || axis >= r) ctx.fail("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
    return axis < 0 ? axis + r : axis;
}

class AffineDequantizeKernel final : public FoldedKernel {
public:
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const ConstPtr data = ctx.requireConstant("quantized_data");
        const ConstPtr scale = ctx.requireConstant("scale");
        const ConstPtr zero = ctx.requireConstant("zero_point");
        if (data->dtype() != DType::int8 && data->dtype() != DType::uint8) ctx.fail("quantized_data must be int8 or uint8");
        // A scalar has no axis to quantise along. Without this test normalisedAxis would still
        // fail, but with a message about the axis.
        if (data->shape().rank() == 0) ctx.fail("quantized_data must have rank 1 or more");
        const std::int64_t axis = normalisedAxis(ctx, ctx.intParam("axis", 0), data->shape().rank());
        const std::int64_t along = data->shape()[static_cast<std::size_t>(axis)];
        // One value serves the whole tensor, otherwise there is one per index of the axis: for
        // data [64, 128] and axis 0, scale and zero_point may each hold 1 or 64 values. They are
        // checked apart, so one may be single while the other is per index.
        for (const auto& [name, p] : {std::pair{"scale", scale}, std::pair{"zero_point", zero}}) {
            if (p->isString() || (p->count() != 1 && p->count() != along)) {
                ctx.fail(std::string(name) + " must hold one value or one per index of axis " + std::to_string(axis));
            }
        }
        // The scale decides the type of the result; a scale that is not float gives fp32.
        const DType out = isFloat(scale->dtype()) ? scale->dtype() : DType::fp32;
        return {std::make_shared<const ConstValue>(out, data->shape(), makeAffineWeight(data, scale, zero, axis))};
    }
};

class BlockwiseShiftScaleKernel final : public FoldedKernel {
public:
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const ConstPtr data = ctx.requireConstant("data");
        const ConstPtr scale = ctx.requireConstant("scale");
        // offset is optional and stays null when absent; makeBlockwiseWeight receives the null
        // pointer as it is.
        const ConstPtr offset = ctx.has("offset") ? ctx.requireConstant("offset") : nullptr;
        checkBlocks(ctx, data->shape(), scale->shape(), "scale");
        // Scale and offset are laid out over the same blocks, so one with another shape could not
        // be matched to them.
        if (offset && offset->shape() != scale->shape()) ctx.fail("offset must have the shape of scale");
        if (data->isString() || scale->isString() || !isFloat(scale->dtype())) ctx.fail("scale must be a float tensor");
        return {std::make_shared<const ConstValue>(scale->dtype(), data->shape(), makeBlockwiseWeight(data, scale, offset))};
    }

    // Each dimension of scale says how many equal blocks that dimension of data is cut into: data
    // [8, 6] with scale [4, 1] has blocks of 2 by 6, while scale [3, 1] fails because 8 % 3 is 2.
    // It is static because the sparse variant calls it too, with the shape of its mask.
    static void checkBlocks(const InputAccess& ctx, const Shape& data, const Shape& scale, const char* what) {
        if (data.rank() != scale.rank() || data.rank() == 0) ctx.fail(std::string(what) + " must have the rank of data");
        for (std::size_t k = 0; k < data.rank(); ++k) {
            // The test for zero or less comes first, so the remainder never divides by zero.
            if (scale[k] <= 0 || data[k] % scale[k] != 0) {
                ctx.fail("dimension " + std::to_string(k) + " of data (" + std::to_string(data[k]) +
                         ") is not a multiple of " + what + "'s (" + std::to_string(scale[k]) + ")");
            }
        }
    }
};

/// The packed bytes of an iOS 16 index or mask vector, read as `bits`-wide elements.
ConstPtr packedElements(const ConstPtr& bytes, int bits, std::int64_t count) {
    auto owner = std::make_shared<std::vector<std::uint8_t>>();
    const std::uint8_t* data = nullptr;
    // A blob of 8-bit elements is already the packed byte stream and is viewed in place; owner
    // then stays empty.
    if (const BlobData* blob = bytes->blob(); blob != nullptr && dtypeBits(blob->type) == 8) {
        data = reinterpret_cast<const std::uint8_t*>(blob->data);
    } else {
        // Any other storage goes through integers and back to one byte each. The cast keeps the
        // low 8 bits, so an int8 value of -1 becomes 255, the same bit pattern.
        const std::vector<std::int64_t> values = bytes->integers();
        owner->reserve(values.size());
        for (std::int64_t v : values) owner->push_back(static_cast<std::uint8_t>(v));
        data = owner->data();
    }
    BlobData view;
    static constexpr DType kByBits[9] = {DType::uint8, DType::uint1, DType::uint2, DType::uint3, DType::uint4,
                                         DType::uint8, DType::uint6, DType::uint8, DType::uint8};
    view.type = kByBits[bits];
    view.data = reinterpret_cast<const std::byte*>(data);
    view.elements = static_cast<std::uint64_t>(count);
    // The last byte may be partly used, so the size rounds up: 10 elements of 6 bits are 60 bits
    // and take (60 + 7) / 8 = 8 bytes. The callers compare the operand's size with this same
    // formula before they call.
    view.bytes = static_cast<std::uint64_t>((count * bits + 7) / 8);
    // The view holds a raw pointer, so something must keep its bytes alive: the vector if a copy
    // was made, otherwise the owner of the source blob.
    std::shared_ptr<const void> keep = owner->empty() ? bytes->blobOwner() : std::shared_ptr<const void>(owner);
    // Keep the source value alive too (its blob owner may be the mapping).
    auto both = std::make_shared<std::pair<std::shared_ptr<const void>, ConstPtr>>(keep, bytes);
    return std::make_shared<const ConstValue>(Shape{count}, view, both);
}

// Builds a Shape from a shape parameter, with the rank tested before the Shape is made. Zero
// dimensions are accepted; negative ones fail because counts and byte sizes are computed from the
// result.
Shape shapeFrom(const InputAccess& ctx, const std::vector<std::int64_t>& dims) {
    for (std::int64_t d : dims) {
        if (d < 0) ctx.fail("shape has a negative dimension");
    }
    if (dims.size() > kMaxRank) ctx.fail("shape has more than " + std::to_string(kMaxRank) + " dimensions");
    return Shape(std::span<const std::int64_t>(dims));
}

class LutToDenseKernel final : public FoldedKernel {
public:
    // The presence of `shape` tells the two encodings apart. Both end in makeLutWeight with a lut
    // of the rank of the indices plus two: blocks per dimension, then palette size, then the
    // length of each entry.
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const ConstPtr indices = ctx.requireConstant("indices");
        const ConstPtr lut = ctx.requireConstant("lut");
        if (lut->isString() || indices->isString()) ctx.fail("indices and lut must be numeric");
        if (ctx.has("shape")) {
            // iOS 16: a flat palette and indices packed into bytes.
            const Shape shape = shapeFrom(ctx, ctx.intsParam("shape"));
            const std::int64_t palette = lut->count();
            // Finds the smallest width whose range covers the palette: 16 entries give 4. 10
            // entries give 4 as well, but 2^4 is not 10, so the test below rejects them.
            int bits = 0;
            while ((std::int64_t{1} << bits) < palette) ++bits;
            if (lut->shape().rank() != 1 || (std::int64_t{1} << bits) != palette || bits < 1 || bits > 8) {
                ctx.fail("lut must be a vector of 2, 4, 16, 64 or 256 entries");
            }
            // The indices are a bit stream padded to a whole byte: 10 indices of 4 bits need (40 +
            // 7) / 8 = 5 bytes.
            if (indices->count() != (shape.count() * bits + 7) / 8) ctx.fail("indices do not have the size the shape and palette need");
            const ConstPtr unpacked = packedElements(indices, bits, shape.count());
            // Gives the flat palette the iOS 18 layout with a single block: for a shape [32, 64]
            // and 16 entries the lut becomes [1, 1, 16, 1].
            const std::int64_t lutDims[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
            Shape lutShape(std::span<const std::int64_t>(lutDims, shape.rank()));
            lutShape.push(palette);
            lutShape.push(1);
            auto reshaped = lut->retyped(lut->dtype());
            // The new shape lies over the tensor data of `reshaped`, which is passed along with
            // the pointer because the pointer is only good while that value lives.
            const ConstPtr lutView = std::make_shared<const ConstValue>(lut->dtype(), lutShape, reshaped, reshaped->tensor().data);
            return {std::make_shared<const ConstValue>(floatType(lut), shape, makeLutWeight(unpacked, shape, lutView, 0))};
        }
        // iOS 18: indices as a tensor of n-bit integers, one palette per block.
        const Shape& shape = indices->shape();
        const Shape& lutShape = lut->shape();
        if (shape.rank() == 0 || lutShape.rank() != shape.rank() + 2) ctx.fail("lut must have two more dimensions than indices");
        for (std::size_t k = 0; k < shape.rank(); ++k) {
            // Blocks must divide the indices evenly: indices [8, 4] with a lut [2, 1, 16, 1] use
            // one palette for rows 0 to 3 and another for rows 4 to 7. A zero lut dimension fails
            // before it can be a divisor.
            if (lutShape[k] <= 0 || shape[k] % lutShape[k] != 0) ctx.fail("the dimensions of indices must be multiples of the lut's");
        }
        const std::int64_t palette = lutShape[shape.rank()];
        const std::int64_t vector = lutShape[shape.rank() + 1];
        // Narrow indices need a palette that fills their range, so 4-bit ones need exactly 16
        // entries. Indices of 8 bits or more may also come with a smaller palette, up to 256
        // entries.
        if (palette != (std::int64_t{1} << dtypeBits(indices->dtype())) && !(dtypeBits(indices->dtype()) >= 8 && palette <= 256)) {
            ctx.fail("the lut's palette size does not match the indices' type");
        }
        // The axis matters only for entries longer than one element; scalar palettes leave it at 0
        // and need no vector_axis.
        std::int64_t axis = 0;
        if (vector > 1) {
            if (!ctx.has("vector_axis")) ctx.fail("vector_axis is needed when lut entries are vectors");
            axis = normalisedAxis(ctx, ctx.intParam("vector_axis"), shape.rank());
        }
        Shape out = shape;
        // Each index expands to `vector` elements along the axis: indices [4, 8] with entries of 2
        // and axis 0 give a result of [8, 8].
        if (vector > 1) out[static_cast<std::size_t>(axis)] *= vector;
        return {std::make_shared<const ConstValue>(floatType(lut), out, makeLutWeight(indices, shape, lut, axis))};
    }

private:
    static DType floatType(const ConstPtr& lut) { return isFloat(lut->dtype()) ? lut->dtype() : DType::fp32; }
};

/// `count` elements holding the next of `stored` (`storedCount` of them) where
/// `set` marks one and zero elsewhere; too few stored values fail with `shortage`.
template <typename T, typename Stored>
std::vector<T> scatterUnderMask(PlanContext& ctx, const IntegerElements& set, std::int64_t count, const Stored& stored,
                                std::int64_t storedCount, const char* shortage) {
    // Positions outside the mask keep T{}, which is zero: a mask 1, 0, 1 with stored values 5, 7
    // gives 5, 0, 7.
    std::vector<T> dense(static_cast<std::size_t>(count), T{});
    std::int64_t next = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        if (set[i] == 0) continue;
        // Tested before the read, so a mask with too many ones fails instead of running past the
        // end of `stored`.
        if (next >= storedCount) ctx.fail(shortage);
        dense[static_cast<std::size_t>(i)] = static_cast<T>(stored[next++]);
    }
    return dense;
}

class SparseToDenseKernel final : public FoldedKernel {
public:
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const ConstPtr data = ctx.requireConstant("nonzero_data");
        const ConstPtr mask = ctx.requireConstant("mask");
        if (data->isString() || mask->isString()) ctx.fail("nonzero_data and mask must be numeric");
        Shape shape;
        ConstPtr bits;
        // With `shape` the mask is a packed bit vector and is viewed as 1-bit elements; without it
        // the mask is already a tensor and its own shape is the shape of the result.
        if (ctx.has("shape")) {
            shape = shapeFrom(ctx, ctx.intsParam("shape"));
            if (mask->count() != (shape.count() + 7) / 8) ctx.fail("mask does not have the size the shape needs");
            bits = packedElements(mask, 1, shape.count());
        } else {
            shape = mask->shape();
            bits = mask;
        }
        IntegerElements set(bits);
        // The n-th set element of the mask owns the n-th stored value, so the two counts must
        // agree exactly. This is settled here because the float path passes mask and data on
        // without scattering them.
        std::int64_t ones = 0;
        for (std::int64_t i = 0; i < set.size(); ++i) ones += set[i] != 0 ? 1 : 0;
        if (ones != data->count()) ctx.fail("the mask sets " + std::to_string(ones) + " elements but nonzero_data has " + std::to_string(data->count()));
        if (!isFloat(data->dtype())) {
            // Integer data stays integer (it feeds another decompression).
            const std::vector<std::int64_t> values = data->integers();
            std::vector<std::int32_t> dense = scatterUnderMask<std::int32_t>(
                ctx, set, shape.count(), values, static_cast<std::int64_t>(values.size()), "the mask sets too many elements");
            return {ConstValue::ints(data->dtype(), shape, std::move(dense))};
        }
        // Float data is not expanded here; the weight keeps the mask and the nonzero values.
        return {std::make_shared<const ConstValue>(data->dtype(), shape, makeSparseWeight(bits, shape, data))};
    }
};

/// The outputs of the sparse-to-sparse ops: the mask, and the dense `values`
/// it marks, in order.
std::vector<ConstPtr> sparseOutputs(const ConstPtr& mask, const IntegerElements& set, const std::vector<float>& values,
                                    DType type) {
    // Elements are chosen by the mask and not by their value: a mask 1, 0, 1 over 2, 9, 0 keeps 2
    // and 0. The second output so has one value per set element and still lines up with the mask,
    // which is passed on unchanged.
    std::vector<float> kept;
    for (std::int64_t i = 0; i < mask->count(); ++i) {
        if (set[i] != 0) kept.push_back(values[static_cast<std::size_t>(i)]);
    }
    const auto n = static_cast<std::int64_t>(kept.size());
    return {mask, ConstValue::floats(type, Shape{n}, std::move(kept))};
}

class LutToSparseKernel final : public FoldedKernel {
public:
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const ConstPtr mask = ctx.requireConstant("indices_mask");
        const ConstPtr nonzero = ctx.requireConstant("indices_nonzero_data");
        const ConstPtr lut = ctx.requireConstant("lut");
        if (lut->shape().rank() != mask->shape().rank() + 2) ctx.fail("lut must have two more dimensions than indices_mask");
        // The last lut dimension is the entry length; reading it at rank + 1 relies on the rank
        // test before it.
        if (lut->shape()[mask->shape().rank() + 1] != 1) ctx.fail("vector palettes of sparse weights are not supported");
        // Dense indices, then the palette, then keep the values under the mask.
        IntegerElements set(mask), stored(nonzero);
        std::vector<std::int32_t> indices = scatterUnderMask<std::int32_t>(
            ctx, set, mask->count(), stored, stored.size(), "indices_mask sets more elements than indices_nonzero_data has");
        // Elements outside the mask have index 0 here and so pick up the palette's first entry.
        // That does no harm, because sparseOutputs drops them again.
        const ConstPtr dense = ConstValue::ints(DType::uint8, mask->shape(), std::move(indices));
        const std::vector<float> values = makeLutWeight(dense, mask->shape(), lut, 0)->dequantize();
        return sparseOutputs(mask, set, values, isFloat(lut->dtype()) ? lut->dtype() : DType::fp32);
    }
};

class SparseBlockwiseShiftScaleKernel final : public FoldedKernel {
public:
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const ConstPtr mask = ctx.requireConstant("data_mask");
        const ConstPtr nonzero = ctx.requireConstant("nonzero_data");
        const ConstPtr scale = ctx.requireConstant("scale");
        const ConstPtr offset = ctx.has("offset") ? ctx.requireConstant("offset") : nullptr;
        // Blocks are counted in the dense shape, which only the mask carries, since nonzero_data
        // is just a run of values.
        BlockwiseShiftScaleKernel::checkBlocks(ctx, mask->shape(), scale->shape(), "scale");
        IntegerElements set(mask);
        const std::vector<float> data = nonzero->floatValues();
        // The values go back to their dense positions first, because the position decides which
        // block's scale and offset applies. Whatever the zeros in between turn into is dropped by
        // sparseOutputs.
        std::vector<float> dense = scatterUnderMask<float>(ctx, set, mask->count(), data,
                                                           static_cast<std::int64_t>(data.size()),
                                                           "data_mask sets more elements than nonzero_data has");
        const ConstPtr denseData = ConstValue::floats(DType::fp32, mask->shape(), std::move(dense));
        const std::vector<float> values = makeBlockwiseWeight(denseData, scale, offset)->dequantize();
        return sparseOutputs(mask, set, values, scale->dtype());
    }
};

class ConstexprCastKernel final : public FoldedKernel {
public:
    std::vector<ConstPtr> fold(PlanContext& ctx) const override {
        const ConstPtr source = ctx.requireConstant("source_val");
        const std::string type = ctx.stringParam("output_dtype");
        const auto dtype = dtypeFromName(type);
        // The empty optional is tested first, so *dtype is read only for a known type name.
        if (!dtype || !isFloat(*dtype) || !isFloat(source->dtype())) ctx.fail("constexpr_cast converts between float types only, not to '" + type + "'");
        return {source->retyped(*dtype)};
    }
};

}  // namespace

// These kernels have no fields: each fold reads its operands from the context it is given, so
// nothing has to be built from a LoadContext, as the convolutions do.
void registerConstantOps(KernelRegistry& registry) {
    registry.add("const", simpleKernel<ConstKernel>());
    registry.add("constexpr_affine_dequantize", simpleKernel<AffineDequantizeKernel>());
    registry.add("constexpr_blockwise_shift_scale", simpleKernel<BlockwiseShiftScaleKernel>());
    registry.add("constexpr_lut_to_dense", simpleKernel<LutToDenseKernel>());
    registry.add("constexpr_sparse_to_dense", simpleKernel<SparseToDenseKernel>());
    registry.add("constexpr_lut_to_sparse", simpleKernel<LutToSparseKernel>());
    registry.add("constexpr_sparse_blockwise_shift_scale", simpleKernel<SparseBlockwiseShiftScaleKernel>());
    registry.add("constexpr_cast", simpleKernel<ConstexprCastKernel>());
}

}  // namespace tessarine::ml::mil
