/*
 * Loading and inspecting share one front half, which checks the directory, parses the program
 * text, reads the metadata, selects a function and describes it. Loading then builds a graph from
 * that function, wraps it in a kernel and plans the declared shapes before returning. Inspecting
 * stops after the front half and only gathers names and operation counts.
 */
#include "runtime/mil/MlProgram.h"

#include <fstream>
#include <sstream>

#include "runtime/ModelError.h"
#include "runtime/dnnl/DnnlRuntime.h"
#include "runtime/mil/GraphBuilder.h"
#include "runtime/mil/MilParser.h"
#include "runtime/mil/ProgramDescription.h"
#include "runtime/mil/ProgramKernel.h"

namespace tessarine::ml::mil {

namespace fs = std::filesystem;

namespace {

struct ParsedDirectory {
    std::shared_ptr<const Program> program;
    ProgramMetadata metadata;
    // Selected from `*program`, so it is usable only while that object lives; moving this struct
    // leaves the program at its heap address.
    const Function* function = nullptr;
    ModelDescription description;
};

ParsedDirectory parseDirectory(const fs::path& directory) {
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so an unreadable path is also
    // reported as a ModelError.
    if (!fs::is_directory(directory, ec)) throw ModelError::loadFailed(directory, "is not a model directory");
    const fs::path milFile = directory / kProgramFileName;
    if (!fs::exists(directory / kCompiledDescriptionFileName, ec)) {
        throw ModelError::loadFailed(directory / kCompiledDescriptionFileName, "file is missing");
    }
    std::ifstream in(milFile, std::ios::binary);
    if (!in) throw ModelError::loadFailed(milFile, "cannot be read");
    std::stringstream buffer;
    buffer << in.rdbuf();
    ParsedDirectory parsed;
    try {
        parsed.program = std::make_shared<const Program>(parseProgram(buffer.str()));
    } catch (const MilSyntaxError& e) {
        throw ModelError::loadFailed(milFile, e.what());
    }
    const fs::path metadataFile = directory / kProgramMetadataFileName;
    parsed.metadata = readProgramMetadata(metadataFile);
    parsed.function = &selectFunction(*parsed.program, parsed.metadata, milFile);
    parsed.description = describeFunction(*parsed.function, parsed.metadata, milFile, metadataFile);
    return parsed;
}

// Recurses into nested blocks and adds to the same map, so an operation whose block holds two
// `add` operations contributes one count for itself and two for `add`.
void countOperations(const Block& block, std::map<std::string, int>& counts) {
    for (const Operation& op : block.operations) {
        ++counts[op.type];
        for (const Block& inner : op.blocks) countOperations(inner, counts);
    }
}

}  // namespace

bool isMlProgram(const fs::path& directory) {
    std::error_code ec;
    return fs::exists(directory / kProgramFileName, ec);
}

LoadedMlProgram loadMlProgram(const fs::path& directory, const ModelConfiguration& configuration) {
    ParsedDirectory parsed = parseDirectory(directory);
    const fs::path milFile = directory / kProgramFileName;
    std::shared_ptr<Graph> graph = buildGraph(parsed.program, *parsed.function, directory, milFile, configuration);
    auto kernel = std::make_unique<ProgramKernel>(std::move(graph), parsed.description,
                                                  dnnl_rt::resolveThreadCount(configuration.threadCount), milFile);
    kernel->planDeclaredShapes();
    // The description is moved out only now, because the kernel's construction above still reads
    // it.
    return {std::move(parsed.description), std::move(kernel)};
}

MlProgramSummary inspectMlProgram(const fs::path& directory) {
    ParsedDirectory parsed = parseDirectory(directory);
    MlProgramSummary s;
    s.version = parsed.program->version;
    s.function = parsed.function->name;
    s.opset = parsed.function->opset;
    for (const Function& f : parsed.program->functions) s.functions.push_back(f.name + (f.opset.empty() ? "" : "<" + f.opset + ">"));
    countOperations(parsed.function->body, s.operations);
    s.description = std::move(parsed.description);
    return s;
}

}  // namespace tessarine::ml::mil
