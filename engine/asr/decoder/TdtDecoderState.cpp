/*
 * Creates, clears and advances the memory that the prediction network carries between decoder
 * calls. init and reset both leave zero-filled arrays and empty optionals, while update swaps in
 * the arrays a model run returned.
 */
#include "asr/decoder/TdtDecoderState.h"

#include <array>
#include <cstring>

#include "shared/ANEMemoryUtils.h"
#include "shared/ASRConstants.h"
#include "shared/AppLogger.h"

namespace tessarine {

namespace {

ml::MultiArrayPtr stateArray(int decoderLayers) {
    const std::array<std::int64_t, 3> shape{decoderLayers, 1, ASRConstants::decoderHiddenSize};
    return ANEMemoryUtils::createAlignedArray(shape, ml::DataType::float32, true);
}

}  // namespace

void zeroElements(ml::MultiArray& array) noexcept {
    if (array.isContiguous() && array.ownsStorage()) {
        array.fillZero();
        return;
    }
    // Goes element by element, so that gaps between strided elements keep their bytes.
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

TdtDecoderState TdtDecoderState::init(int decoderLayers) {
    TdtDecoderState state;
    state.hiddenState = stateArray(decoderLayers);
    state.cellState = stateArray(decoderLayers);
    return state;
}

TdtDecoderState TdtDecoderState::make(int decoderLayers) noexcept {
    try {
        return init(decoderLayers);
    } catch (...) {
        // A logger that cannot build its message must not turn this into a crash.
        try {
            AppLogger("TDT").fault("Failed to allocate decoder state: " + describe(std::current_exception()));
        } catch (...) {
        }
        // A new value, so a hidden array allocated before the cell array failed is dropped too and
        // both pointers are null.
        return TdtDecoderState{};
    }
}

void TdtDecoderState::reset() noexcept {
    // The arrays are cleared in place, so each copy of the record sharing them sees the zeros.
    if (hiddenState) zeroElements(*hiddenState);
    if (cellState) zeroElements(*cellState);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

void TdtDecoderState::update(const ml::FeatureProvider& provider) {
    if (ml::MultiArrayPtr h = provider.multiArray("h_out")) hiddenState = std::move(h);
    if (ml::MultiArrayPtr c = provider.multiArray("c_out")) cellState = std::move(c);
}

}  // namespace tessarine
