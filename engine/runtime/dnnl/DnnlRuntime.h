#pragma once

#include <cstddef>

#include <oneapi/dnnl/dnnl.hpp>

namespace tessarine::ml::dnnl_rt {

/// The CPU engine every primitive runs on (created on first use).
///
/// Thread safety: the engine is immutable and shared by all threads.
const dnnl::engine& cpuEngine();

/// A configured thread count resolved to the number of threads to use:
/// 0 means one per online core; negative counts are treated as 0; counts above
/// the online cores are capped there (more threads never make a prediction
/// faster, and the OpenMP runtime cannot start tens of thousands).
int resolveThreadCount(int configured) noexcept;

/// The number of online CPU cores (at least 1).
int onlineCoreCount() noexcept;

/// Sets the OpenMP thread count of the calling thread (oneDNN's parallel regions
/// and our own follow it) for the lifetime of the scope, then restores it. The
/// count is a per-thread setting, so concurrent predictions with different
/// counts do not interfere.
class ThreadCountScope {
public:
    explicit ThreadCountScope(int threads) noexcept;
    ~ThreadCountScope();
    ThreadCountScope(const ThreadCountScope&) = delete;
    ThreadCountScope& operator=(const ThreadCountScope&) = delete;

    int threads() const noexcept { return threads_; }

private:
    int threads_;
    int previous_;
};

/// Throws std::bad_alloc when the process could not map kCodeSpaceHeadroom
/// more bytes (an address-space limit nearly reached). Called before every
/// primitive is created: oneDNN's code generator crashes instead of failing
/// when its own mapping is refused, so the refusal is made here first.
void requireCodeSpace();
inline constexpr std::size_t kCodeSpaceHeadroom = std::size_t{32} << 20;

/// Element-wise function fused after a linear map or convolution.
enum class Activation { none, relu, silu };

}  // namespace tessarine::ml::dnnl_rt
