/*
 * Checks an encoder output once, works out which axis is time and which is hidden, and then copies
 * single frames out by stride arithmetic. The constructor settles the layout, frame count and base
 * pointer; copyFrame relies on these without looking at the shape again, and hands the copy to
 * copyStridedFloats after its own range checks.
 */
#include "asr/decoder/EncoderFrameView.h"

#include <algorithm>
#include <string>

#include "asr/ASRError.h"
#include "asr/decoder/StridedCopy.h"

namespace tessarine {

EncoderFrameView::EncoderFrameView(ml::MultiArrayPtr encoderOutput, std::int64_t validLength,
                                   std::int64_t expectedHiddenSize)
    : array_(std::move(encoderOutput)) {
    if (!array_) throw ASRError::processingFailed("Invalid encoder output shape: []");
    const auto& shape = array_->shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid encoder output shape: " + ml::MultiArray::shapeString(shape));
    }
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    std::size_t hiddenAxis = 0;
    std::size_t timeAxis = 0;
    if (shape[1] == expectedHiddenSize) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else if (shape[2] == expectedHiddenSize) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + ml::MultiArray::shapeString(shape) +
                                         ", expected " + std::to_string(expectedHiddenSize));
    }
    // Frames past the valid length are cut off: a time axis of 188 with validLength 150 gives 150
    // frames. A zero or negative validLength fails the check below.
    count_ = std::min(shape[timeAxis], validLength);
    if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (array_->dataType() != ml::DataType::float32) {
        throw ASRError::processingFailed("Unsupported encoder output type: " +
                                         std::string(ml::dataTypeName(array_->dataType())));
    }
    hiddenSize_ = shape[hiddenAxis];
    timeStride_ = array_->strides()[timeAxis];
    hiddenStride_ = array_->strides()[hiddenAxis];
    // The element type was checked above, so the typed pointer fits the data; array_ keeps the
    // storage behind it alive.
    base_ = array_->data<float>();
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count_) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    if (!fitsInt32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    // For shape [1, 4, 10] with dense strides [40, 10, 1], frame 3 starts at element 3 and its
    // other hidden values follow at 13, 23 and 33.
    copyStridedFloats(hiddenSize_, base_ + index * timeStride_, hiddenStride_, destination, destinationStride);
}

}  // namespace tessarine
