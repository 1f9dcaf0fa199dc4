/*
 * Builds weight matrices in one of two storages, float32 or 8-bit rows with a scale per row, from
 * stored tensors or from values in memory, and derives stacked or column-permuted ones from them.
 * A float32 tensor is used in place through a pointer into its data, while int8 and int4 tensors
 * are copied into rows of their own. Each matrix carries along the tensors it came from, so a
 * caller that has packed the weights elsewhere can release their pages as the last step.
 */
#include "runtime/dnnl/WeightMatrix.h"

#include <algorithm>

#include "runtime/ModelError.h"
#include "runtime/MultiArray.h"

namespace tessarine::ml::dnnl_rt {

std::span<const float> floatTensor(const ModelWeights& weights, const std::string& name,
                                   std::span<const std::int64_t> shape) {
    // The type is tested before the shape so that a quantised tensor gets the message about
    // float32 only; the second lookup is made just for its shape check and its result is dropped.
    const Tensor& t = weights.tensor(name);
    if (t.type != TensorType::float32) {
        throw ModelError::loadFailed(weights.file(), "tensor '" + name + "' is stored as " +
                                                         std::string(tensorTypeName(t.type)) +
                                                         ", which this runtime cannot compute with (float32 only)");
    }
    weights.tensor(name, TensorType::float32, shape);  // shape check with the standard message
    return t.as<float>();
}

WeightMatrix WeightMatrix::read(const ModelWeights& weights, const std::string& name, std::int64_t out,
                                std::int64_t in, std::span<const std::int64_t> storedShape) {
    const std::int64_t plain[] = {out, in};
    // The stored shape serves only the shape check. Everything after it works on out × in
    // row-major values, so a shape such as [out, in, 1] is read just like [out, in].
    if (storedShape.empty()) storedShape = plain;
    const Tensor& t = weights.tensor(name);
    WeightMatrix m;
    m.out_ = out;
    m.in_ = in;
    m.source_ = weights;
    m.sourceTensors_.push_back(t);
    switch (t.type) {
        case TensorType::float32:
            weights.tensor(name, TensorType::float32, storedShape);
            m.floats_ = t.as<float>().data();
            return m;
        case TensorType::int8: {
            weights.tensor(name, TensorType::int8, storedShape);
            const std::int64_t scaleShape[] = {out};
            const float* scales = floatTensor(weights, name + ".scale", scaleShape).data();
            auto rows = std::make_shared<Int8Rows>();
            rows->rows = out;
            rows->cols = in;
            const auto values = t.as<std::int8_t>();
            rows->values.assign(values.begin(), values.begin() + out * in);
            rows->scales.assign(scales, scales + out);
            m.int8_ = std::move(rows);
            return m;
        }
        case TensorType::int4: {
            weights.tensor(name, TensorType::int4, storedShape);
            const Tensor& scale = weights.tensor(name + ".scale");
            // The order of the tests matters: the rank is known to be 2 before shape[0] and
            // shape[1] are read, and shape[1] is known to be positive before it divides `in`.
            const bool shaped = scale.type == TensorType::float32 && scale.shape.size() == 2 &&
                                scale.shape[0] == out && scale.shape[1] > 0 && in % scale.shape[1] == 0;
            if (!shaped) {
                throw ModelError::loadFailed(weights.file(), "tensor '" + name + ".scale' has type " +
                                                                 std::string(tensorTypeName(scale.type)) + " " +
                                                                 MultiArray::shapeString(scale.shape) +
                                                                 ", expected float32 [" + std::to_string(out) +
                                                                 ", groups] with groups dividing " + std::to_string(in));
            }
            // The number of groups comes from the scale tensor: with in = 1024 and a scale of
            // [out, 32], each scale covers 32 neighbouring inputs of a row.
            const std::int64_t groupSize = in / scale.shape[1];
            m.int8_ = std::make_shared<Int8Rows>(int4ToInt8Rows(reinterpret_cast<const std::uint8_t*>(t.data),
                                                                scale.as<float>(), out, in, groupSize));
            m.sourceTensors_.push_back(scale);
            return m;
        }
        default:
            throw ModelError::loadFailed(weights.file(),
                                         "tensor '" + name + "' is stored as " + std::string(tensorTypeName(t.type)) +
                                             ", which this runtime cannot compute with (float32, or int8 or int4 "
                                             "with '" + name + ".scale')");
    }
}

WeightMatrix WeightMatrix::fromFloats(std::vector<float> values, std::int64_t out, std::int64_t in) {
    WeightMatrix m;
    m.out_ = out;
    m.in_ = in;
    // The vector sits behind a shared pointer, so copies of the matrix share one buffer and
    // floats_ stays valid as long as one of them lives. A non-null ownedFloats_ is also what makes
    // mapped() false. The size of `values` is not checked against out × in.
    auto owned = std::make_shared<const std::vector<float>>(std::move(values));
    m.floats_ = owned->data();
    m.ownedFloats_ = std::move(owned);
    return m;
}

WeightMatrix WeightMatrix::fromInt8(Int8Rows rows) {
    WeightMatrix m;
    // The dimensions are read before `rows` is moved from.
    m.out_ = rows.rows;
    m.in_ = rows.cols;
    m.int8_ = std::make_shared<const Int8Rows>(std::move(rows));
    return m;
}

// Rows are row-major, so appending the values of parts with equal width stacks them: 1000 and 5
// rows of 640 give 1005 × 640. The width is taken from the first part and not compared with the
// others; an empty list gives a 0 × 0 float32 matrix.
WeightMatrix WeightMatrix::stackRows(const std::vector<WeightMatrix>& parts) {
    WeightMatrix m;
    m.in_ = parts.empty() ? 0 : parts.front().in_;
    // Decided over all parts before the loop, because a quantised part late in the list changes
    // how the earlier float32 parts must be stored.
    const bool quantised = std::any_of(parts.begin(), parts.end(), [](const WeightMatrix& p) { return p.quantized(); });
    std::vector<float> floats;
    auto rows = std::make_shared<Int8Rows>();
    for (const WeightMatrix& p : parts) {
        m.out_ += p.out_;
        m.sourceTensors_.insert(m.sourceTensors_.end(), p.sourceTensors_.begin(), p.sourceTensors_.end());
        // A single source_ later releases the tensors of all parts, so parts read from a model
        // must share one ModelWeights.
        if (!p.sourceTensors_.empty()) m.source_ = p.source_;
        if (!quantised) {
            floats.insert(floats.end(), p.floats_, p.floats_ + p.out_ * p.in_);
            continue;
        }
        // Each row has its own scale, so rows quantised here and rows that arrived quantised can
        // be joined without rescaling, provided values and scales are appended in the same order.
        const Int8Rows part = p.quantized() ? p.int8() : quantizeRowsInt8({p.floats_, static_cast<std::size_t>(p.out_ * p.in_)}, p.out_, p.in_);
        rows->values.insert(rows->values.end(), part.values.begin(), part.values.end());
        rows->scales.insert(rows->scales.end(), part.scales.begin(), part.scales.end());
    }
    if (!quantised) {
        // fromFloats knows nothing of the parts' tensors, so they are handed over here. The values
        // are a copy by now, and releasing those tensors leaves the result intact.
        WeightMatrix f = fromFloats(std::move(floats), m.out_, m.in_);
        f.source_ = m.source_;
        f.sourceTensors_ = std::move(m.sourceTensors_);
        return f;
    }
    rows->rows = m.out_;
    rows->cols = m.in_;
    m.int8_ = std::move(rows);
    return m;
}

// `order` needs in_ entries, each in [0, in_). With order = {2, 0, 1} a row {a, b, c} becomes {c,
// a, b}.
WeightMatrix WeightMatrix::permuteColumns(std::span<const std::int64_t> order) const {
    WeightMatrix m;
    m.out_ = out_;
    m.in_ = in_;
    m.source_ = source_;
    m.sourceTensors_ = sourceTensors_;
    if (quantized()) {
        // The copy brings the dimensions and scales along; a row's scale holds whatever the order
        // of its columns. Values are read from int8_ rather than from the copy, where earlier
        // columns are already overwritten.
        auto rows = std::make_shared<Int8Rows>(*int8_);
        for (std::int64_t r = 0; r < out_; ++r) {
            for (std::int64_t c = 0; c < in_; ++c) rows->values[r * in_ + c] = int8_->values[r * in_ + order[c]];
        }
        m.int8_ = std::move(rows);
        return m;
    }
    std::vector<float> values(static_cast<std::size_t>(out_ * in_));
    for (std::int64_t r = 0; r < out_; ++r) {
        for (std::int64_t c = 0; c < in_; ++c) values[r * in_ + c] = floats_[r * in_ + order[c]];
    }
    auto owned = std::make_shared<const std::vector<float>>(std::move(values));
    m.floats_ = owned->data();
    m.ownedFloats_ = std::move(owned);
    return m;
}

void WeightMatrix::releaseSources() const noexcept {
    // Does nothing for a matrix built from values in memory, which has no source tensors.
    for (const Tensor& t : sourceTensors_) source_.releasePages(t);
}

}  // namespace tessarine::ml::dnnl_rt
