/*
 * Turns a compiled-model directory into an immutable model and runs predictions on it. Loading
 * takes one of two routes: an ML program brings its own description and kernel, while the other
 * format is read into a spec whose kind selects a factory from the shared registry, and that
 * factory builds the kernel. A prediction checks the declared inputs, hands over to the kernel,
 * then checks that the required outputs are there.
 */
#include "runtime/Model.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <new>
#include <string>

#include "runtime/CompiledModelFormat.h"
#include "runtime/ModelError.h"
#include "runtime/mil/MlProgram.h"

namespace tessarine::ml {

Model::Model(ModelDescription description, std::unique_ptr<ModelKernel> kernel, ModelConfiguration configuration,
             std::filesystem::path directory)
    : description_(std::move(description)),
      kernel_(std::move(kernel)),
      configuration_(configuration),
      directory_(std::move(directory)) {}

ModelPtr Model::load(const std::filesystem::path& directory, const ModelConfiguration& configuration) {
    if (mil::isMlProgram(directory)) {
        mil::LoadedMlProgram program = mil::loadMlProgram(directory, configuration);
        return std::make_shared<const Model>(std::move(program.description), std::move(program.kernel), configuration,
                                             directory);
    }
    ModelSpec spec = readCompiledModel(directory);
    ModelKindFactory factory = ModelKindRegistry::shared().find(spec.description.kind);
    if (!factory) {
        throw ModelError::loadFailed(directory / kDescriptionFileName,
                                     "unknown model kind '" + spec.description.kind + "'");
    }
    std::unique_ptr<ModelKernel> kernel;
    try {
        kernel = factory(spec, configuration);
    } catch (const ModelError&) {
        // Rethrown unchanged, so the file and the cause chosen where the problem was found reach
        // the caller.
        throw;
    } catch (const std::bad_alloc& e) {
        // This handler has to stand before the one for std::exception, which would also match and
        // would record the default cause, content, for a mere lack of memory.
        throw ModelError::loadFailed(directory, std::string("out of memory: ") + e.what(), ModelError::Cause::system);
    } catch (const dnnl::error& e) {
        // oneDNN reports its own memory and address-space failures as statuses.
        const bool system = e.status == dnnl_out_of_memory;
        throw ModelError::loadFailed(directory, e.what(), system ? ModelError::Cause::system : ModelError::Cause::content);
    } catch (const std::exception& e) {
        throw ModelError::loadFailed(directory, e.what());
    }
    // Prediction calls through the kernel pointer without testing it, so a factory that returns
    // null has to be stopped here.
    if (!kernel) throw ModelError::loadFailed(directory, "model kind '" + spec.description.kind + "' produced no kernel");
    // The description is moved out only now because the factory and the messages above still read
    // it. The rest of the spec dies on return, so a kernel that goes on reading mapped weights
    // must hold its own copy of the ModelWeights.
    return std::make_shared<const Model>(std::move(spec.description), std::move(kernel), configuration, directory);
}

std::shared_ptr<DictionaryFeatureProvider> Model::prediction(const FeatureProvider& input,
                                                             const PredictionOptions& options) const {
    auto output = std::make_shared<DictionaryFeatureProvider>();
    prediction(input, options, *output);
    return output;
}

void Model::prediction(const FeatureProvider& input, const PredictionOptions& options,
                       DictionaryFeatureProvider& output) const {
    for (const FeatureDescription& declared : description_.inputs) {
        auto value = input.featureValue(declared.name);
        if (!value) {
            // The kernel still runs without this input and has to cope with its absence itself.
            if (declared.optional) continue;
            throw ModelError::predictionFailed("input '" + declared.name + "' is missing");
        }
        if (std::string problem = declared.mismatch(*value); !problem.empty()) {
            throw ModelError::predictionFailed("input '" + declared.name + "' " + problem);
        }
    }
    kernel_->predict(input, options, output);
    for (const FeatureDescription& declared : description_.outputs) {
        // An output may be absent if it is declared optional or the caller listed it as omitted.
        // When this throws, the provider keeps whatever the kernel has already written.
        if (!declared.optional && !output.contains(declared.name) && !options.omittedOutputs.contains(declared.name)) {
            throw ModelError::predictionFailed("model kind '" + description_.kind + "' did not produce output '" +
                                               declared.name + "'");
        }
    }
}

}  // namespace tessarine::ml
