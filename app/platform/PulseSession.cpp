#include "platform/PulseSession.h"

#include "shared/Error.h"

namespace vesperly {

namespace {

pa_usec_t microsecondsUntil(PulseSession::Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - PulseSession::Clock::now());
    return left.count() > 0 ? static_cast<pa_usec_t>(left.count()) : 0;
}

}  // namespace

void throwPulseError(int code) { throw tessarine::SystemError("libpulse", code, pa_strerror(code)); }

PulseSession::PulseSession(const char* applicationName, Clock::time_point deadline) {
    int failure = 0;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throwPulseError(PA_ERR_INTERNAL);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), applicationName);
    if (!context_) {
        pa_threaded_mainloop_free(loop_);
        throwPulseError(PA_ERR_INTERNAL);
    }
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<PulseSession*>(self)->wake(); }, this);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        failure = PA_ERR_INTERNAL;
    } else {
        Lock lock(*this);
        // Never start a server from here: a desktop without one should say so at
        // once instead of spawning a daemon behind the user's back.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            failure = pa_context_errno(context_);
        } else if (!waitUntil([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }, deadline)) {
            failure = isConnected() ? PA_ERR_TIMEOUT : pa_context_errno(context_);
        }
    }
    if (failure != 0) {
        close();
        throwPulseError(failure == PA_OK ? PA_ERR_UNKNOWN : failure);
    }
}

PulseSession::~PulseSession() { close(); }

void PulseSession::close() noexcept {
    if (!loop_) return;
    if (context_) {
        Lock lock(*this);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
}

bool PulseSession::waitUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    if (done()) return true;
    const pa_usec_t left = microsecondsUntil(deadline);
    if (left == 0) return false;
    struct Timer {
        PulseSession* session;
        bool fired = false;
    } timer{this};
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + left,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
            auto* t = static_cast<Timer*>(data);
            t->fired = true;
            t->session->wake();
        },
        &timer);
    while (!done() && !timer.fired && isConnected()) pa_threaded_mainloop_wait(loop_);
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    return done();
}

void PulseSession::wake() noexcept { pa_threaded_mainloop_signal(loop_, 0); }

bool PulseSession::isConnected() const noexcept { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

std::string PulseSession::errorText() const {
    const int code = pa_context_errno(context_);
    return pa_strerror(code == PA_OK ? PA_ERR_TIMEOUT : code);
}

std::optional<PulseSession::SourceInfo> PulseSession::defaultSource(Clock::time_point deadline) {
    struct Query {
        PulseSession* session;
        bool done = false;
        std::string defaultName;
        std::optional<SourceInfo> source;
    } query{this};

    Lock lock(*this);
    const auto finish = [&](pa_operation* operation) {
        const bool answered = operation && waitUntil([&] { return query.done; }, deadline);
        if (operation) {
            if (!answered) pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
        if (!answered) throwPulseError(isConnected() ? PA_ERR_TIMEOUT : pa_context_errno(context_));
    };

    finish(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info && info->default_source_name) q->defaultName = info->default_source_name;
            q->done = true;
            q->session->wake();
        },
        &query));
    if (query.defaultName.empty()) return std::nullopt;

    query.done = false;
    finish(pa_context_get_source_info_by_name(
        context_, query.defaultName.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            if (info && !q->source) {
                q->source = SourceInfo{info->name, info->sample_spec, info->channel_map,
                                       info->monitor_of_sink != PA_INVALID_INDEX};
            }
            // eol < 0: no such source (the default may name one that just went away).
            if (eol != 0) {
                q->done = true;
                q->session->wake();
            }
        },
        &query));
    return query.source;
}

}  // namespace vesperly
