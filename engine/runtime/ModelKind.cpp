/*
 * Gives kernels their output arrays and keeps the table from kind names to kernel factories.
 * Loading looks a kind up here and calls the factory it gets back; during a prediction, a kernel
 * can ask for the array to write each output to.
 */
#include "runtime/ModelKind.h"

#include <algorithm>

#include "runtime/ModelError.h"

namespace tessarine::ml {

MultiArrayPtr ModelKernel::outputArray(const PredictionOptions& options, std::string_view name,
                                       std::span<const std::int64_t> shape, DataType type) {
    auto it = options.outputBackings.find(name);
    // A null backing counts as no backing, so the output is allocated.
    if (it == options.outputBackings.end() || !it->second) {
        return MultiArray::make(std::vector<std::int64_t>(shape.begin(), shape.end()), type);
    }
    const MultiArrayPtr& backing = it->second;
    // Strides are not compared, so a backing may have gaps between its elements and a kernel must
    // write through the array's own strides.
    if (backing->dataType() != type || !std::equal(shape.begin(), shape.end(), backing->shape().begin(), backing->shape().end())) {
        throw ModelError::predictionFailed("output backing for '" + std::string(name) + "' has shape " +
                                           MultiArray::shapeString(backing->shape()) + " " +
                                           std::string(dataTypeName(backing->dataType())) + ", expected " +
                                           MultiArray::shapeString(shape) + " " + std::string(dataTypeName(type)));
    }
    return backing;
}

ModelKindRegistry& ModelKindRegistry::shared() {
    // The registry is never deleted, so it stays usable while other static objects are destroyed.
    // Registration gets the object directly, because calling shared() from inside this initializer
    // would re-enter it.
    static ModelKindRegistry* registry = [] {
        auto* r = new ModelKindRegistry();
        registerBuiltinModelKinds(*r);
        return r;
    }();
    return *registry;
}

void ModelKindRegistry::add(std::string kind, ModelKindFactory factory) {
    std::lock_guard lock(mutex_);
    factories_[std::move(kind)] = std::move(factory);
}

// Returns a copy, so the factory runs outside the lock and a later replacement does not affect a
// caller that already holds one.
ModelKindFactory ModelKindRegistry::find(std::string_view kind) const {
    std::lock_guard lock(mutex_);
    auto it = factories_.find(std::string(kind));
    return it == factories_.end() ? ModelKindFactory{} : it->second;
}

std::vector<std::string> ModelKindRegistry::kinds() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : factories_) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace tessarine::ml
