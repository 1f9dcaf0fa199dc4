#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/ComputeUnits.h"
#include "runtime/FeatureProvider.h"
#include "runtime/ModelDescription.h"
#include "runtime/ModelWeights.h"

namespace tessarine::ml {

/// Everything a model kind gets to build its kernel from a compiled-model directory.
struct ModelSpec {
    std::filesystem::path directory;
    ModelDescription description;
    nlohmann::json hyperParameters;
    ModelWeights weights;
};

/// The computation of one loaded model.
///
/// Thread safety: `predict` is called concurrently from any number of threads on
/// one kernel; implementations keep per-call scratch on the stack or in
/// thread-local/pooled buffers, never in unguarded members.
class ModelKernel {
public:
    virtual ~ModelKernel() = default;

    /// Computes the outputs for `inputs` (already checked against the model's
    /// declared inputs) into `outputs`, writing into `options.outputBackings`
    /// where given. Throws ModelError(predictionFailed) or CancellationError.
    virtual void predict(const FeatureProvider& inputs, const PredictionOptions& options,
                         DictionaryFeatureProvider& outputs) const = 0;

protected:
    /// The array an output should be written to: its backing when the caller gave
    /// one (which must have exactly this shape and type), else a new zero-filled
    /// dense array. Does not allocate when a backing is used.
    static MultiArrayPtr outputArray(const PredictionOptions& options, std::string_view name,
                                     std::span<const std::int64_t> shape, DataType type);
};

using ModelKindFactory =
    std::function<std::unique_ptr<ModelKernel>(const ModelSpec& spec, const ModelConfiguration& configuration)>;

/// Kinds of models by name ("preprocessor", "encoder", ...). The built-in kinds
/// are registered on first use of `shared()`; tests may add stand-in kinds.
///
/// Thread safety: all members lock an internal mutex; safe from any thread.
class ModelKindRegistry {
public:
    static ModelKindRegistry& shared();

    /// Adds or replaces the factory for `kind`.
    void add(std::string kind, ModelKindFactory factory);
    /// The factory for `kind`, or an empty function when unknown.
    ModelKindFactory find(std::string_view kind) const;
    std::vector<std::string> kinds() const;

private:
    ModelKindRegistry() = default;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, ModelKindFactory> factories_;
};

/// Registers the kinds the engine ships with; defined with the kinds themselves.
void registerBuiltinModelKinds(ModelKindRegistry& registry);

}  // namespace tessarine::ml
