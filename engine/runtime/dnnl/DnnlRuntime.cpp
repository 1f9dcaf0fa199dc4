/*
 * Provides the process-wide oneDNN engine, thread-count helpers and an address-space check to run
 * before a primitive is created. ThreadCountScope saves the caller's OpenMP setting before
 * changing it, so nested scopes unwind in order.
 */
#include "runtime/dnnl/DnnlRuntime.h"

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace tessarine::ml::dnnl_rt {

const dnnl::engine& cpuEngine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

int onlineCoreCount() noexcept {
    // sysconf returns -1 on failure, which becomes one core.
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

int resolveThreadCount(int configured) noexcept {
    const int cores = onlineCoreCount();
    // With 8 cores, 6 stays 6, while 0, -2 and 12 all become 8.
    return configured > 0 && configured < cores ? configured : cores;
}

ThreadCountScope::ThreadCountScope(int threads) noexcept
    : threads_(threads > 0 ? threads : 1), previous_(omp_get_max_threads()) {
    omp_set_num_threads(threads_);
}

ThreadCountScope::~ThreadCountScope() { omp_set_num_threads(previous_); }

void requireCodeSpace() {
    // A reservation without access still counts against RLIMIT_AS, which is
    // the limit that makes the generator's mapping fail.
    void* probe = ::mmap(nullptr, kCodeSpaceHeadroom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) throw std::bad_alloc();
    ::munmap(probe, kCodeSpaceHeadroom);
}

}  // namespace tessarine::ml::dnnl_rt
