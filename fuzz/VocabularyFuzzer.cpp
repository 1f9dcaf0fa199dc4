// The vocabulary reader on any text: a vocabulary, or AsrModelsError /
// SystemError ("JSON"); nothing else.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/Error.h"
#include "store/AsrModelsError.h"
#include "store/VocabularyLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        tessarine::parseVocabulary(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const tessarine::AsrModelsError&) {
    } catch (const tessarine::SystemError&) {
    }
    return 0;
}
