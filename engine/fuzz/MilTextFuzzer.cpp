// libFuzzer target for the ML-program text: parse, pick the function, describe
// its features. Any input must end in a result or a typed error, never in a
// crash, a hang or a sanitizer report. See docs/ml-programs.md for how to run it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/ModelError.h"
#include "runtime/mil/MilParser.h"
#include "runtime/mil/ProgramDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessarine::ml;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const mil::Program program = mil::parseProgram(text);
        const mil::ProgramMetadata metadata;
        const mil::Function& function = mil::selectFunction(program, metadata, "model.mil");
        (void)mil::describeFunction(function, metadata, "model.mil", "metadata.json");
    } catch (const mil::MilSyntaxError&) {
    } catch (const ModelError&) {
    }
    return 0;
}
