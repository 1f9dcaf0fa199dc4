#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/FeatureProvider.h"
#include "runtime/ModelKind.h"
#include "runtime/MultiArray.h"

namespace tessarine::ml::kinds {

/// Typed access to a model's `hyperParameters`; every problem is a
/// ModelError(loadFailed) naming the model's description file. Used while a kind
/// loads, on one thread; it refers to the ModelSpec, which must outlive it.
class HyperParameters {
public:
    explicit HyperParameters(const ModelSpec& spec);

    /// An integer in [min, max].
    std::int64_t integer(std::string_view name, std::int64_t min = 1, std::int64_t max = INT32_MAX) const;
    /// An integer in [min, max], or `fallback` when absent.
    std::int64_t integer(std::string_view name, std::int64_t min, std::int64_t max, std::int64_t fallback) const;
    /// A finite number.
    double number(std::string_view name) const;
    std::string text(std::string_view name) const;
    std::string text(std::string_view name, const std::string& fallback) const;
    std::vector<std::int64_t> integers(std::string_view name) const;

    /// Fails with "<what>" attached to the description file.
    [[noreturn]] void fail(const std::string& problem) const;

private:
    const nlohmann::json& value(std::string_view name) const;

    const ModelSpec& spec_;
};

/// Checks that the model declares `name` among its inputs (or outputs) as a
/// multi-array of `type` and exactly `shape` (-1 where any length is allowed);
/// otherwise fails naming the description file.
void requireFeature(const ModelSpec& spec, bool input, const std::string& name, DataType type,
                    std::vector<std::int64_t> shape);

/// Reads element `index` (row-major logical position) of an array as float/int,
/// honouring its strides and type.
float floatAt(const MultiArray& array, std::int64_t index) noexcept;
std::int64_t integerAt(const MultiArray& array, std::int64_t index) noexcept;

/// Element offset of (i, j, k) in a rank-3 array.
inline std::int64_t offset3(const MultiArray& a, std::int64_t i, std::int64_t j, std::int64_t k) noexcept {
    return i * a.strides()[0] + j * a.strides()[1] + k * a.strides()[2];
}

/// Per-call scratch buffers of a kernel, reused between calls so steady-state
/// predictions do not allocate.
///
/// Thread safety: acquire/release lock an internal mutex; a lease is used by one
/// thread at a time, so concurrent predictions get distinct buffers.
template <class Scratch> class ScratchPool {
public:
    explicit ScratchPool(std::function<std::unique_ptr<Scratch>()> make) : make_(std::move(make)) {}

    class Lease {
    public:
        Lease(ScratchPool& pool, std::unique_ptr<Scratch> scratch) : pool_(pool), scratch_(std::move(scratch)) {}
        ~Lease() { pool_.release(std::move(scratch_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Scratch& operator*() noexcept { return *scratch_; }
        Scratch* operator->() noexcept { return scratch_.get(); }

    private:
        ScratchPool& pool_;
        std::unique_ptr<Scratch> scratch_;
    };

    Lease acquire() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<Scratch> s = std::move(free_.back());
                free_.pop_back();
                return Lease(*this, std::move(s));
            }
        }
        std::unique_ptr<Scratch> s = make_();
        {
            // Room for this buffer's return, so release never allocates.
            std::lock_guard lock(mutex_);
            free_.reserve(++created_);
        }
        return Lease(*this, std::move(s));
    }

private:
    void release(std::unique_ptr<Scratch> s) noexcept {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(s));
    }

    std::function<std::unique_ptr<Scratch>()> make_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Scratch>> free_;
    std::size_t created_ = 0;
};

}  // namespace tessarine::ml::kinds
