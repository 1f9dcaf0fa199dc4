/*
 * Expands weights stored in four compressed forms (affine, blockwise, lookup table, sparse) to
 * floats, and gives integer-stored ones as int8 rows with one scale per row. Stored integers are
 * read through `IntegerElements`, which hides whether they are packed bytes in a blob or a dense
 * int32 tensor. The affine and blockwise forms share a base that asks them for any run of elements
 * and builds both outputs from it; the other two only expand to floats. The factory functions at
 * the end choose the form.
 */
#include "runtime/mil/CompressedWeights.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tessarine::ml::mil {

// Blob elements of at most 8 bits are read in place, without expanding them to int32; anything
// else goes through the value's int32 tensor. Exactly one of `packed_` and `dense_` is meant to be
// set, and `value_` is held because both point at its data.
IntegerElements::IntegerElements(ConstPtr value) : value_(std::move(value)), dtype_(value_->dtype()) {
    size_ = value_->count();
    if (const BlobData* blob = value_->blob(); blob != nullptr && dtypeBits(blob->type) <= 8) {
        packed_ = reinterpret_cast<const std::uint8_t*>(blob->data);
        bits_ = dtypeBits(blob->type);
        signed_ = isSignedInteger(blob->type);
        return;
    }
    dense_ = value_->tensor().i32();
}

// `i` is a flat row-major index and is not range-checked. The signed cast matters for whole bytes:
// 0xF0 reads as −16 from int8 but as 240 from uint8.
std::int32_t IntegerElements::operator[](std::int64_t i) const noexcept {
    if (dense_ != nullptr) return dense_[i];
    if (bits_ == 8) return signed_ ? static_cast<std::int8_t>(packed_[i]) : packed_[i];
    return subByteAt(packed_, i, bits_, signed_);
}

// Null unless the storage is already one signed byte per element. Callers use that to decide
// whether the values can be copied as they are.
const std::int8_t* IntegerElements::int8Data() const noexcept {
    return packed_ != nullptr && bits_ == 8 && signed_ ? reinterpret_cast<const std::int8_t*>(packed_) : nullptr;
}

namespace {

/// Shared machinery: a weight that can produce any row of its [rows, cols] view.
class RowWeight : public CompressedWeight {
public:
    explicit RowWeight(Shape shape) : shape_(shape) {}

    // Goes one first-axis row at a time. A scalar counts as one row, and an empty first axis gives
    // 0 columns, which avoids a division by zero.
    std::vector<float> dequantize() const override {
        const std::int64_t rows = shape_.rank() > 0 ? shape_[0] : 1;
        const std::int64_t cols = rows > 0 ? shape_.count() / rows : 0;
        std::vector<float> out(static_cast<std::size_t>(shape_.count()));
        for (std::int64_t r = 0; r < rows; ++r) row(r * cols, cols, out.data() + r * cols);
        return out;
    }

    bool storedAsIntegers() const override { return integral(); }

    // `rows` need not be the first dimension, it only has to divide the element count. A [4, 6]
    // weight asked for 8 rows is seen as 8 runs of 3 elements; the exact path refuses that split
    // and the values are requantised.
    std::optional<Int8Rows> int8Rows(std::int64_t rows) const override {
        if (!integral() || rows <= 0 || shape_.count() % rows != 0) return std::nullopt;
        const std::int64_t cols = shape_.count() / rows;
        // Tried first because it keeps the stored integers and scales, while requantising rounds a
        // second time.
        if (auto exact = exactRows(rows, cols)) return exact;
        // Requantised row by row, so the float form of the whole weight never exists.
        Int8Rows q;
        q.rows = rows;
        q.cols = cols;
        q.values.resize(static_cast<std::size_t>(rows * cols));
        q.scales.resize(static_cast<std::size_t>(rows));
        std::vector<float> buffer(static_cast<std::size_t>(cols));
        for (std::int64_t r = 0; r < rows; ++r) {
            row(r * cols, cols, buffer.data());
            // Passing a single row gives that row its own scale at index 0. Just one row of floats
            // is alive at a time.
            const Int8Rows one = quantizeRowsInt8(buffer, 1, cols);
            std::copy(one.values.begin(), one.values.end(), q.values.begin() + r * cols);
            q.scales[static_cast<std::size_t>(r)] = one.scales[0];
        }
        return q;
    }

protected:
    /// Elements [first, first + n) in row-major order, as floats.
    virtual void row(std::int64_t first, std::int64_t n, float* out) const = 0;
    /// True for integer storage with scales (the 8-bit kernels apply).
    virtual bool integral() const = 0;
    /// The exact 8-bit rows when the storage already is that, else none.
    virtual std::optional<Int8Rows> exactRows(std::int64_t /*rows*/, std::int64_t /*cols*/) const { return std::nullopt; }

    /// Multi-index of element `flat` along `axis`.
    std::int64_t coordinate(std::int64_t flat, std::size_t axis) const noexcept {
        // `inner` is the number of elements one step along `axis` skips. In shape [2, 3, 4],
        // element 17 on axis 1 gives inner = 4, 17 / 4 = 4, and 4 % 3 = 1.
        std::int64_t inner = 1;
        for (std::size_t k = axis + 1; k < shape_.rank(); ++k) inner *= shape_[k];
        return (flat / inner) % shape_[axis];
    }

    Shape shape_;
};

class AffineWeight final : public RowWeight {
public:
    // A missing zero point becomes a single 0, so the code below has no null case. Scales and zero
    // points may each hold one value for the whole tensor or one per index along `axis`.
    AffineWeight(ConstPtr data, ConstPtr scale, ConstPtr zeroPoint, std::int64_t axis)
        : RowWeight(data->shape()),
          data_(data),
          scales_(scale->floatValues()),
          zeroPoints_(zeroPoint ? zeroPoint->floatValues() : std::vector<float>{0.0f}),
          axis_(static_cast<std::size_t>(axis)) {}

    std::string describe() const override {
        return std::to_string(dtypeBits(data_.dtype())) + "-bit affine";
    }

protected:
    bool integral() const override { return true; }

    void row(std::int64_t first, std::int64_t n, float* out) const override {
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t flat = first + i;
            // The coordinate is worked out only if one of the two lists varies along the axis;
            // each list with a single value is then still read at 0. With scale 0.5 and zero point
            // 3, a stored −5 becomes 0.5 · (−5 − 3) = −4.
            const std::size_t a = scales_.size() == 1 && zeroPoints_.size() == 1 ? 0 : static_cast<std::size_t>(coordinate(flat, axis_));
            const float scale = scales_[scales_.size() == 1 ? 0 : a];
            const float zero = zeroPoints_[zeroPoints_.size() == 1 ? 0 : a];
            out[i] = scale * (static_cast<float>(data_[flat]) - zero);
        }
    }

    // The stored bytes can be used directly only if they are int8, each row has one scale and no
    // zero point shifts them, because the result has room for values and row scales but not for
    // offsets. A single scale is repeated for every row.
    std::optional<Int8Rows> exactRows(std::int64_t rows, std::int64_t cols) const override {
        const std::int8_t* values = data_.int8Data();
        const bool perRow = scales_.size() == 1 || (axis_ == 0 && static_cast<std::int64_t>(scales_.size()) == rows);
        const bool noOffset = std::all_of(zeroPoints_.begin(), zeroPoints_.end(), [](float z) { return z == 0.0f; });
        if (values == nullptr || !perRow || !noOffset || rows != shape_[0]) return std::nullopt;
        Int8Rows q;
        q.rows = rows;
        q.cols = cols;
        q.values.assign(values, values + rows * cols);
        q.scales.resize(static_cast<std::size_t>(rows));
        for (std::int64_t r = 0; r < rows; ++r) q.scales[static_cast<std::size_t>(r)] = scales_[scales_.size() == 1 ? 0 : static_cast<std::size_t>(r)];
        return q;
    }

private:
    IntegerElements data_;
    std::vector<float> scales_, zeroPoints_;
    std::size_t axis_;
};

class BlockwiseWeight final : public RowWeight {
public:
    // The data may be float or integer, and exactly one of `floats_` and `ints_` is set. Only the
    // integer case reports itself as integral and so offers int8 rows.
    BlockwiseWeight(ConstPtr data, ConstPtr scale, ConstPtr offset)
        : RowWeight(data->shape()), data_(data), scaleShape_(scale->shape()), scales_(scale->floatValues()) {
        if (isFloat(data->dtype())) {
            floats_ = data->tensor().f32();
            keep_ = data;
        } else {
            ints_.emplace(data);
        }
        if (offset) offsets_ = offset->floatValues();
        // Elements per block along each axis: data [8, 6] with scales [4, 2] gives blocks of [2,
        // 3]. The scale needs an extent for every data axis, and each must be nonzero and divide
        // the data's.
        for (std::size_t k = 0; k < shape_.rank(); ++k) blocks_[k] = shape_[k] / scaleShape_[k];
    }

    std::string describe() const override {
        return std::to_string(dtypeBits(data_->dtype())) + "-bit blockwise";
    }

protected:
    bool integral() const override { return ints_.has_value(); }

    void row(std::int64_t first, std::int64_t n, float* out) const override {
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t flat = first + i;
            // Index of the element's block in the scale tensor.
            std::int64_t rest = flat, block = 0, stride = 1;
            // Peels coordinates off the flat index from the last axis inwards and builds the
            // row-major block index alongside. With data [8, 6] and scales [4, 2], element 27 is
            // at (4, 3): 3 / 3 = 1 on the last axis, then 4 / 2 = 2 times stride 2, so block 5.
            for (std::size_t k = shape_.rank(); k-- > 0;) {
                const std::int64_t c = rest % shape_[k];
                rest /= shape_[k];
                block += (c / blocks_[k]) * stride;
                stride *= scaleShape_[k];
            }
            const float value = floats_ != nullptr ? floats_[flat] : static_cast<float>((*ints_)[flat]);
            // Offsets are looked up with the block index of the scales, so they must be laid out
            // in the same shape.
            const float offset = offsets_.empty() ? 0.0f : offsets_[static_cast<std::size_t>(block)];
            out[i] = scales_[static_cast<std::size_t>(block)] * (value - offset);
        }
    }

    std::optional<Int8Rows> exactRows(std::int64_t rows, std::int64_t cols) const override {
        if (!ints_ || ints_->int8Data() == nullptr || rows != shape_[0]) return std::nullopt;
        for (std::size_t k = 1; k < scaleShape_.rank(); ++k) {
            if (scaleShape_[k] != 1) return std::nullopt;  // scales vary inside a row
        }
        // Int8 rows carry no offset, so a single nonzero one sends the weight through
        // requantisation.
        if (std::any_of(offsets_.begin(), offsets_.end(), [](float o) { return o != 0.0f; })) return std::nullopt;
        const std::int8_t* values = ints_->int8Data();
        Int8Rows q;
        q.rows = rows;
        q.cols = cols;
        q.values.assign(values, values + rows * cols);
        q.scales.resize(static_cast<std::size_t>(rows));
        // Neighbouring rows share a scale when blocks span several rows: with 8 rows and 4 scales,
        // rows 4 and 5 both take scale 2.
        for (std::int64_t r = 0; r < rows; ++r) q.scales[static_cast<std::size_t>(r)] = scales_[static_cast<std::size_t>(r / blocks_[0])];
        return q;
    }

private:
    ConstPtr data_;
    std::optional<IntegerElements> ints_;
    const float* floats_ = nullptr;
    ConstPtr keep_;
    Shape scaleShape_;
    std::vector<float> scales_, offsets_;
    std::array<std::int64_t, kMaxRank> blocks_{};
};

// Each stored index picks an entry from a palette of floats. An entry may be a vector, which then
// spreads over consecutive positions along one axis, and different blocks of the weight may use
// different palettes.
class LutWeight final : public CompressedWeight {
public:
    LutWeight(ConstPtr indices, Shape indexShape, ConstPtr lut, std::int64_t vectorAxis)
        : indices_(indices), indexShape_(indexShape), lutShape_(lut->shape()), lut_(lut->floatValues()),
          vectorAxis_(vectorAxis) {}

    std::vector<float> dequantize() const override {
        const std::size_t rank = indexShape_.rank();
        // The table's shape is the number of palettes along each index axis, followed by the
        // entries per palette and the values per entry, so it has two dimensions more than the
        // indices.
        const std::int64_t palette = lutShape_[rank];
        const std::int64_t vector = lutShape_[rank + 1];
        Shape outShape = indexShape_;
        // Only vector entries widen the output: indices [2, 3] with vectors of 2 along axis 0 give
        // a [4, 3] weight.
        if (vector > 1) outShape[static_cast<std::size_t>(vectorAxis_)] *= vector;
        std::vector<float> out(static_cast<std::size_t>(outShape.count()));
        const auto outStrides = denseStrides(outShape);
        std::array<std::int64_t, kMaxRank> blocks{};
        for (std::size_t k = 0; k < rank; ++k) blocks[k] = indexShape_[k] / lutShape_[k];
        const std::int64_t count = indexShape_.count();
        for (std::int64_t flat = 0; flat < count; ++flat) {
            std::int64_t rest = flat, table = 0, tableStride = 1, outBase = 0;
            std::int64_t coords[kMaxRank];
            for (std::size_t k = rank; k-- > 0;) {
                coords[k] = rest % indexShape_[k];
                rest /= indexShape_[k];
            }
            // Needs all coordinates from the loop above and builds two positions from them: which
            // palette applies and where the entry's first value lands in the output.
            for (std::size_t k = rank; k-- > 0;) {
                table += (coords[k] / blocks[k]) * tableStride;
                tableStride *= lutShape_[k];
                const std::int64_t c = static_cast<std::int64_t>(k) == vectorAxis_ && vector > 1 ? coords[k] * vector : coords[k];
                outBase += c * outStrides[k];
            }
            const std::int64_t entry = indices_[flat];
            // Palettes lie one after another. With 16 entries of 2 values, entry 3 of palette 1
            // starts at (1 · 16 + 3) · 2 = 38.
            const float* values = lut_.data() + (table * palette + entry) * vector;
            // Values of one entry are a whole stride apart along the vector axis. In the [4, 3]
            // example, index (1, 2) starts at 2 · 3 + 2 = 8 and fills elements 8 and 11. With
            // scalar entries the loop runs once and the step is unused.
            const std::int64_t step = vector > 1 ? outStrides[static_cast<std::size_t>(vectorAxis_)] : 0;
            for (std::int64_t v = 0; v < vector; ++v) out[static_cast<std::size_t>(outBase + v * step)] = values[v];
        }
        return out;
    }
    // Entries are arbitrary floats with no scale per row, so there are no int8 rows to give and
    // callers have to use `dequantize`.
    std::optional<Int8Rows> int8Rows(std::int64_t) const override { return std::nullopt; }
    bool storedAsIntegers() const override { return false; }
    std::string describe() const override { return "palettised"; }

private:
    IntegerElements indices_;
    Shape indexShape_, lutShape_;
    std::vector<float> lut_;
    std::int64_t vectorAxis_;
};

class SparseWeight final : public CompressedWeight {
public:
    SparseWeight(ConstPtr mask, Shape shape, ConstPtr nonzero)
        : mask_(mask), shape_(shape), values_(nonzero->floatValues()) {}

    std::vector<float> dequantize() const override {
        std::vector<float> out(static_cast<std::size_t>(shape_.count()), 0.0f);
        std::size_t next = 0;
        for (std::int64_t i = 0; i < shape_.count(); ++i) {
            // The nonzero values are stored without positions, so they are handed out in row-major
            // order of the set mask elements: mask 1, 0, 1 with values 5, 7 gives 5, 0, 7. The
            // second test keeps the read inside the value list.
            if (mask_[i] != 0 && next < values_.size()) out[static_cast<std::size_t>(i)] = values_[next++];
        }
        return out;
    }
    std::optional<Int8Rows> int8Rows(std::int64_t) const override { return std::nullopt; }
    bool storedAsIntegers() const override { return false; }
    std::string describe() const override { return "sparse"; }

private:
    IntegerElements mask_;
    Shape shape_;
    std::vector<float> values_;
};

}  // namespace

// `axis` has to be a valid axis of `data` whenever the scale or zero point holds more than one
// value; it is not checked here.
std::shared_ptr<const CompressedWeight> makeAffineWeight(ConstPtr data, ConstPtr scale, ConstPtr zeroPoint,
                                                         std::int64_t axis) {
    return std::make_shared<AffineWeight>(std::move(data), std::move(scale), std::move(zeroPoint), axis);
}

// A null `offset` means that no block is shifted.
std::shared_ptr<const CompressedWeight> makeBlockwiseWeight(ConstPtr data, ConstPtr scale, ConstPtr offset) {
    return std::make_shared<BlockwiseWeight>(std::move(data), std::move(scale), std::move(offset));
}

// `indexShape` sets how many indices are read and how they are arranged, so `indices` must hold at
// least that many elements.
std::shared_ptr<const CompressedWeight> makeLutWeight(ConstPtr indices, Shape indexShape, ConstPtr lut,
                                                      std::int64_t vectorAxis) {
    return std::make_shared<LutWeight>(std::move(indices), indexShape, std::move(lut), vectorAxis);
}

// The mask is read by flat index over `shape`, so it needs an element for every element of the
// weight, zeros included.
std::shared_ptr<const CompressedWeight> makeSparseWeight(ConstPtr mask, Shape shape, ConstPtr nonzeroData) {
    return std::make_shared<SparseWeight>(std::move(mask), shape, std::move(nonzeroData));
}

}  // namespace tessarine::ml::mil
