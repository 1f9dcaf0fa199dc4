/*
 * Converts sample counts to encoder frames and a sample rate to the shortest accepted length.
 */
#include "shared/ASRConstants.h"

#include <cmath>

namespace tessarine::ASRConstants {

int calculateEncoderFrames(std::int64_t samples) noexcept {
    // Dividing as doubles keeps the fraction that ceil rounds up.
    return static_cast<int>(std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
}

int minimumRequiredSamples(int rate) noexcept {
    return static_cast<int>(static_cast<double>(rate) * minimumAudioDurationSeconds);
}

}  // namespace tessarine::ASRConstants
