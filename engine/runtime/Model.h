#pragma once

#include <filesystem>
#include <memory>

#include "runtime/ComputeUnits.h"
#include "runtime/FeatureProvider.h"
#include "runtime/ModelDescription.h"
#include "runtime/ModelKind.h"

namespace tessarine::ml {

class Model;
using ModelPtr = std::shared_ptr<const Model>;

/// A loaded model: its description, its configuration and the kernel of its kind.
///
/// Thread safety: a loaded model is immutable; any number of threads may call
/// `prediction` on it at the same time (each call has its own inputs, outputs and
/// scratch). Output backings are the caller's arrays: two concurrent calls must
/// not share one.
class Model {
public:
    /// Loads a compiled-model directory: an ML program when it holds a `model.mil`
    /// (docs/ml-programs.md), otherwise our own format (`model.json` +
    /// `coremldata.bin`, docs/model-format.md). Every file is validated; any
    /// problem throws ModelError(loadFailed) naming the file and the problem.
    static ModelPtr load(const std::filesystem::path& directory, const ModelConfiguration& configuration = {});

    /// A model over an existing kernel (stand-ins and tests).
    Model(ModelDescription description, std::unique_ptr<ModelKernel> kernel, ModelConfiguration configuration = {},
          std::filesystem::path directory = {});

    const ModelDescription& modelDescription() const noexcept { return description_; }
    const ModelConfiguration& configuration() const noexcept { return configuration_; }
    /// The directory the model was loaded from (empty for in-memory models).
    const std::filesystem::path& directory() const noexcept { return directory_; }

    /// Runs the model. Inputs are checked against the declared inputs first
    /// (missing, wrong type or shape: ModelError(predictionFailed) naming the
    /// feature). Returns a new provider holding the outputs.
    std::shared_ptr<DictionaryFeatureProvider> prediction(const FeatureProvider& input,
                                                          const PredictionOptions& options = {}) const;

    /// The same into a caller-owned provider whose entries are overwritten, so a
    /// loop can predict repeatedly without allocating (given backings for every
    /// array output).
    void prediction(const FeatureProvider& input, const PredictionOptions& options,
                    DictionaryFeatureProvider& output) const;

private:
    ModelDescription description_;
    std::unique_ptr<ModelKernel> kernel_;
    ModelConfiguration configuration_;
    std::filesystem::path directory_;
};

}  // namespace tessarine::ml
