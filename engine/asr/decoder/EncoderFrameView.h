#pragma once

#include <cstdint>

#include "runtime/MultiArray.h"

namespace tessarine {

/// The encoder's output seen as a sequence of frames, without copying it.
///
/// Accepts float32 arrays shaped [1, hidden, T] or [1, T, hidden] with any
/// strides (a negative time stride included); frame t's hidden element h lives
/// at element offset t × timeStride + h × hiddenStride from the array's data.
///
/// Thread safety: immutable; it keeps the encoder output alive and reads it,
/// so the output must not be written while a view copies from it.
class EncoderFrameView {
public:
    /// Throws ASRError processingFailed for a rank other than 3 ("Invalid encoder
    /// output shape: [..]"), a batch other than 1, neither axis 1 nor axis 2 of
    /// `expectedHiddenSize` (axis 1 wins when both are), no usable frame, or an
    /// element type other than float32, in that order.
    EncoderFrameView(ml::MultiArrayPtr encoderOutput, std::int64_t validLength, std::int64_t expectedHiddenSize);

    /// min(time-axis length, validLength); at least 1.
    std::int64_t count() const noexcept { return count_; }
    std::int64_t hiddenSize() const noexcept { return hiddenSize_; }
    std::int64_t timeStride() const noexcept { return timeStride_; }
    std::int64_t hiddenStride() const noexcept { return hiddenStride_; }

    /// Copies the hidden-size floats of frame `index` to destination[i ×
    /// destinationStride]. Throws ASRError processingFailed for an index outside
    /// 0..<count(), a hidden stride of 0, or a size or stride beyond 32 bits.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

private:
    ml::MultiArrayPtr array_;
    const float* base_ = nullptr;
    std::int64_t count_ = 0;
    std::int64_t hiddenSize_ = 0;
    std::int64_t timeStride_ = 0;
    std::int64_t hiddenStride_ = 0;
};

}  // namespace tessarine
