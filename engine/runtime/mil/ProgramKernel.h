#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "runtime/ModelKind.h"
#include "runtime/mil/ExecutionPlan.h"
#include "runtime/mil/Graph.h"

namespace tessarine::ml::mil {

/// Runs a loaded ML program: converts the inputs into the plan's arena, runs the
/// plan's steps and converts the outputs into the caller's arrays (or new ones).
/// A plan is made once per set of input shapes: at load for programs whose input
/// shapes are fixed, on first use for each new shape of flexible inputs (the 16
/// most recent are kept).
///
/// Thread safety: immutable apart from the plan cache and workspace pools, which
/// are guarded; concurrent predictions each lease their own workspace.
class ProgramKernel final : public ModelKernel {
public:
    ProgramKernel(std::shared_ptr<const Graph> graph, ModelDescription description, int threads,
                  std::filesystem::path milFile);
    ~ProgramKernel() override;

    void predict(const FeatureProvider& inputs, const PredictionOptions& options,
                 DictionaryFeatureProvider& outputs) const override;

    /// Plans for the declared input shapes now (when they are all fixed), so
    /// that problems surface at load. Throws ModelError(loadFailed).
    void planDeclaredShapes();

    /// Bytes of the arena of the plan for the declared shapes (0 if none yet).
    std::size_t arenaBytes() const;

private:
    struct Entry;
    std::shared_ptr<Entry> entryFor(std::span<const Shape> shapes) const;

    std::shared_ptr<const Graph> graph_;
    ModelDescription description_;
    int threads_;
    std::filesystem::path milFile_;
    mutable std::mutex mutex_;
    mutable std::vector<std::shared_ptr<Entry>> entries_;  // most recently used last
};

}  // namespace tessarine::ml::mil
