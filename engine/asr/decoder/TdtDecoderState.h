#pragma once

#include <optional>

#include "runtime/FeatureProvider.h"
#include "runtime/MultiArray.h"

namespace tessarine {

/// The prediction network's memory, carried by the caller from one decoder call
/// to the next.
///
/// A plain value whose two state arrays are shared: copying the record shares
/// them, and the decoder model writes its new state into them in place.
///
/// Thread safety: none of its own. The owner must not use one state (or any
/// copy sharing its arrays) in two decoder calls at once.
struct TdtDecoderState {
    /// LSTM hidden state, float32 [layers, 1, 640]; null only after a failed `make`.
    ml::MultiArrayPtr hiddenState;
    /// LSTM cell state, float32 [layers, 1, 640]; null only after a failed `make`.
    ml::MultiArrayPtr cellState;
    /// Last non-blank token fed to the prediction network; none at the start.
    std::optional<int> lastToken;
    /// A cached prediction-network output that lets a call start without running
    /// the decoder model; null for none.
    ml::MultiArrayPtr predictorOutput;
    /// How far, in encoder frames, the previous call ran past the end of its
    /// window; none after a last window.
    std::optional<int> timeJump;

    /// Both arrays zero-filled, aligned and padded like every model input; the
    /// optionals none. Throws ANEMemoryError when the arrays cannot be allocated.
    static TdtDecoderState init(int decoderLayers);

    /// The same for callers that cannot handle a failure. When the arrays cannot
    /// be allocated it logs the fault "Failed to allocate decoder state: " + the
    /// error's description (category "TDT") and returns a state without arrays;
    /// a decoder call given such a state fails with that allocation error.
    static TdtDecoderState make(int decoderLayers) noexcept;

    /// Writes 0 into every element of both arrays and clears the three optionals.
    void reset() noexcept;

    /// Takes the provider's "h_out" and "c_out" arrays as the new state arrays,
    /// each only if present (with output backings they are the same arrays).
    void update(const ml::FeatureProvider& provider);
};

/// Writes 0 into every logical element of `array` (padding untouched unless the
/// array is dense).
void zeroElements(ml::MultiArray& array) noexcept;

}  // namespace tessarine
