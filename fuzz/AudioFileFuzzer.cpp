// An audio file (WAV, FLAC, Ogg... whatever libsndfile reads) through the
// engine's own path: AudioFile's header checks, then the whole conversion to
// 16 kHz mono as a transcription does it. Any input converts or fails with
// SystemError or AudioConverterError.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "audio/AudioConverter.h"
#include "audio/AudioConverterError.h"
#include "shared/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessarine;
    static const bool once = (fuzz::silenceEngineLog(), true);
    (void)once;
    const auto file = fuzz::scratchFolder() / "input.audio";
    fuzz::writeFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        AudioConverter().resampleAudioFile(file);
    } catch (const SystemError&) {
    } catch (const AudioConverterError&) {
    }
    return 0;
}
