// A compiled-model directory from the input: a 4-byte little-endian length n,
// then n bytes of model.json, then the rest as coremldata.bin. Loading runs the
// description reader, the weight table and every built-in kind's hyper-parameter
// and tensor checks. Any input must load or fail with ModelError; nothing else
// may escape, crash, hang or allocate without bound.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "FuzzSupport.h"
#include "runtime/CompiledModelFormat.h"
#include "runtime/Model.h"
#include "runtime/ModelError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessarine;
    static const bool once = (fuzz::silenceEngineLog(), true);
    (void)once;
    if (size < 4) return 0;
    std::uint32_t length = 0;
    std::memcpy(&length, data, 4);
    const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
    const std::size_t descriptionBytes = std::min<std::size_t>(length, rest.size());

    const auto directory = fuzz::scratchFolder() / "Model.mlmodelc";
    std::filesystem::create_directories(directory);
    fuzz::writeFile(directory / ml::kDescriptionFileName, rest.substr(0, descriptionBytes));
    fuzz::writeFile(directory / ml::kWeightFileName, rest.substr(descriptionBytes));
    ml::ModelConfiguration configuration;
    configuration.threadCount = 1;
    try {
        ml::Model::load(directory, configuration);
    } catch (const ml::ModelError&) {
    }
    return 0;
}
