/*
 * Drives a libpulse context through its callbacks and turns the results into a snapshot. connect()
 * creates the context; once that is ready, a subscription and a two-step query (the default
 * source's name, then its details) fill the snapshot, and later events repeat the query. A failure
 * goes through connectionFailed(), which drops the context and arms a timer for the next
 * connect(). The loop lock guards context, timers, listeners and checks, while snapshot_ has its
 * own mutex. Results are stored before listeners and then checks are told, so both read the new
 * values.
 */
#include "platform/PulseSession.h"

#include <algorithm>

#include "shared/Error.h"

namespace vesperly {

// A libpulse time event hands its callback one data pointer, so this carries the session too. It
// stays in timers_ until it fires, is cancelled or the session ends.
struct PulseSession::Timer {
    PulseSession* session;
    pa_time_event* event = nullptr;
    TimerCallback callback;
};

// A waiting check() call, deleted by finish() or the destructor. timer is null once the time limit
// has fired, because the Timer is gone by then.
struct PulseSession::Check {
    std::function<void()> done;
    Timer* timer = nullptr;
};

void throwPulseError(int code) { throw tessarine::SystemError("libpulse", code, pa_strerror(code)); }

std::string plainAudioServerReason(int code) {
    switch (code) {
        case PA_ERR_TIMEOUT: {
            // As a double, 2000 ms becomes 2.0, which %g prints as plain 2.
            const auto seconds = std::chrono::duration<double>(PulseSession::kAnswerTimeout).count();
            char text[64];
            std::snprintf(text, sizeof text, "the audio server did not answer within %g s", seconds);
            return text;
        }
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_INVALIDSERVER: return "no audio server is running";
        case PA_ERR_ACCESS:
        case PA_ERR_AUTHKEY: return "the audio server refused access to the microphone";
        case PA_ERR_NOENTITY: return "no microphone was found";
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_KILLED: return "the audio server closed the connection";
        case PA_ERR_BUSY: return "the microphone is busy";
        case PA_ERR_NOTSUPPORTED: return "the audio server cannot record in the microphone's format";
        default: return std::string("the audio server reported \u201C") + pa_strerror(code) + "\u201D";
    }
}

PulseSession::PulseSession(std::string applicationName) : applicationName_(std::move(applicationName)) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) throwPulseError(PA_ERR_INTERNAL);
    api_ = pa_threaded_mainloop_get_api(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        throwPulseError(PA_ERR_INTERNAL);
    }
    Lock lock(*this);
    connect();
}

PulseSession::~PulseSession() {
    {
        Lock lock(*this);
        // Pending completions are dropped: nobody is left to hear them.
        for (Check* check : checks_) delete check;
        checks_.clear();
        // Cancels connectTimer_ through timers_, so it must come before the loop below, which
        // frees the timers that are left, those of the deleted checks included.
        dropContext();
        for (Timer* timer : timers_) {
            api_->time_free(timer->event);
            delete timer;
        }
        timers_.clear();
        listeners_.clear();
    }
    // The lock has to be released by now: stopping waits for the loop's thread to end, and that
    // thread may need the lock to get there.
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

PulseSession::Snapshot PulseSession::snapshot() const {
    const std::lock_guard lock(snapshotMutex_);
    return snapshot_;
}

void PulseSession::check(std::function<void()> done) {
    Lock lock(*this);
    auto* check = new Check{std::move(done)};
    checks_.push_back(check);
    check->timer = startTimer(kAnswerTimeout, [this, check] {
        // The Timer is already deleted when its callback runs; without this, finish() would cancel
        // it a second time.
        check->timer = nullptr;
        // Connected (or connecting) and still no answer: the server is stuck.
        if (snapshot().connection != Snapshot::Connection::failed) {
            update([](Snapshot& s) { s.error = PA_ERR_TIMEOUT; });
            notify();
        }
        finish(check);
    });
    // While a context is still connecting there is nothing to send: onContextState() queries once
    // it is ready, and that answer completes the check.
    if (!context_) {
        connect();
    } else if (isReady()) {
        queryDefaultSource();
    }
}

bool PulseSession::isReady() const noexcept {
    return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

void PulseSession::ensureConnected() {
    if (!context_) connect();
}

void PulseSession::markNotAnswering() {
    // A failed connection already has its own error, which a timeout must not replace.
    if (snapshot().connection == Snapshot::Connection::failed) return;
    update([](Snapshot& s) { s.error = PA_ERR_TIMEOUT; });
    notify();
    if (isReady()) queryDefaultSource();
}

int PulseSession::addListener(Listener listener) {
    const int id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void PulseSession::removeListener(int id) { listeners_.erase(id); }

PulseSession::Timer* PulseSession::startTimer(Clock::duration delay, TimerCallback callback) {
    auto* timer = new Timer{this, nullptr, std::move(callback)};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
    timeval when{};
    pa_gettimeofday(&when);
    // libpulse takes a point in time, not a delay, so 2000 ms is added to now as 2000000
    // microseconds. A negative delay counts as 0, since the cast to the unsigned pa_usec_t would
    // make it huge.
    pa_timeval_add(&when, static_cast<pa_usec_t>(std::max<long long>(micros, 0)));
    timer->event = api_->time_new(
        api_, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* fired = static_cast<Timer*>(data);
            PulseSession& session = *fired->session;
            // The timer is unlisted, freed and deleted before its callback runs, so the callback
            // may start new timers but must not cancel this one.
            std::erase(session.timers_, fired);
            session.api_->time_free(fired->event);
            const TimerCallback run = std::move(fired->callback);
            delete fired;
            run();
        },
        timer);
    timers_.push_back(timer);
    return timer;
}

void PulseSession::cancelTimer(Timer* timer) {
    if (!timer) return;
    std::erase(timers_, timer);
    api_->time_free(timer->event);
    delete timer;
}

void PulseSession::connect() {
    if (context_) return;
    cancelTimer(reconnectTimer_);
    reconnectTimer_ = nullptr;
    // The previous error stays until this attempt knows better, so a retry
    // does not flicker between "not running" and "unknown".
    update([](Snapshot& s) {
        s.connection = Snapshot::Connection::connecting;
        ++s.attempt;
    });
    context_ = pa_context_new(api_, applicationName_.c_str());
    if (!context_) {
        connectionFailed(PA_ERR_INTERNAL);
        return;
    }
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<PulseSession*>(self)->onContextState(); }, this);
    // Running out of time only records the error. The attempt goes on, and a server that becomes
    // ready late still clears it in onContextState().
    connectTimer_ = startTimer(kAnswerTimeout, [this] {
        connectTimer_ = nullptr;
        if (isReady()) return;
        update([](Snapshot& s) { s.error = PA_ERR_TIMEOUT; });
        notify();
    });
    // Never start a server from here: a desktop without one should say so at
    // once instead of spawning a daemon behind the user's back.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && context_ &&
        pa_context_get_state(context_) == PA_CONTEXT_UNCONNECTED) {
        // Refused before any state change (a failure usually goes through the
        // state callback, which has dropped the context by now).
        connectionFailed(pa_context_errno(context_));
    }
}

void PulseSession::onContextState() {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) {
        cancelTimer(connectTimer_);
        connectTimer_ = nullptr;
        nextRetry_ = kFirstRetry;
        update([](Snapshot& s) {
            s.connection = Snapshot::Connection::ready;
            s.error = PA_OK;
        });
        pa_context_set_subscribe_callback(
            context_,
            [](pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
                static_cast<PulseSession*>(self)->onSubscriptionEvent(type);
            },
            this);
        // Subscribing goes out before the first query, so a default that changes after that query
        // was answered still brings an event.
        if (pa_operation* operation = pa_context_subscribe(
                context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
                nullptr, nullptr)) {
            pa_operation_unref(operation);
        }
        notify();
        queryDefaultSource();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        connectionFailed(pa_context_errno(context_));
    }
}

void PulseSession::connectionFailed(int code) {
    dropContext();
    update([code](Snapshot& s) {
        s.connection = Snapshot::Connection::failed;
        // A connection that ended in an orderly way can leave no error code, but a failed snapshot
        // must carry one.
        s.error = code == PA_OK ? PA_ERR_CONNECTIONTERMINATED : code;
        s.sourceKnown = false;
        s.defaultSource.reset();
    });
    notify();
    finishChecks();
    scheduleReconnect();
}

void PulseSession::onSubscriptionEvent(pa_subscription_event_type_t type) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    // A new default, or a source that came, went or changed (it may be the default).
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SOURCE) queryDefaultSource();
}

void PulseSession::queryDefaultSource() {
    if (!isReady()) return;
    // One query runs at a time, and requests made meanwhile collapse into a single repeat: five
    // events during a query cause one more query, not five.
    if (querying_) {
        queryAgain_ = true;
        return;
    }
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* self) { static_cast<PulseSession*>(self)->onServerInfo(info); },
        this);
    if (!operation) return;
    querying_ = true;
    pa_operation_unref(operation);
}

void PulseSession::onServerInfo(const pa_server_info* info) {
    if (!info) {
        // The request failed; the connection's own state says why.
        querying_ = false;
        return;
    }
    pendingSource_.reset();
    pendingDefaultName_ = info->default_source_name ? info->default_source_name : "";
    if (pendingDefaultName_.empty()) {
        sourceQueryFinished();
        return;
    }
    pa_operation* operation = pa_context_get_source_info_by_name(
        context_, pendingDefaultName_.c_str(),
        [](pa_context*, const pa_source_info* source, int eol, void* self) {
            static_cast<PulseSession*>(self)->onSourceInfo(source, eol);
        },
        this);
    if (!operation) {
        sourceQueryFinished();
        return;
    }
    pa_operation_unref(operation);
}

// For a source that exists, this is called with its details and eol 0, then with a positive eol to
// end the list, so the entry is kept until that last call.
void PulseSession::onSourceInfo(const pa_source_info* info, int eol) {
    if (info && !pendingSource_) {
        const char* description = info->description ? info->description : info->name;
        pendingSource_ = SourceInfo{info->name, description, info->sample_spec, info->channel_map,
                                    info->monitor_of_sink != PA_INVALID_INDEX};
    }
    // eol < 0: no such source (the default may name one that just went away).
    if (eol != 0) sourceQueryFinished();
}

void PulseSession::sourceQueryFinished() {
    querying_ = false;
    update([source = pendingSource_](Snapshot& s) {
        s.sourceKnown = true;
        s.defaultSource = source;
        s.error = PA_OK;  // it answered
    });
    notify();
    finishChecks();
    // Something may have changed while this query ran, so its answer may be out of date. The flag
    // is cleared first, or each answer would start another query.
    if (queryAgain_) {
        queryAgain_ = false;
        queryDefaultSource();
    }
}

void PulseSession::scheduleReconnect() {
    if (reconnectTimer_) return;
    reconnectTimer_ = startTimer(nextRetry_, [this] {
        reconnectTimer_ = nullptr;
        connect();
    });
    // Doubled for the attempt after this one: the delays run 1, 2, 4 and 8 s and then stay at 10
    // s, as 16 s exceeds the limit. A ready connection starts them over.
    nextRetry_ = std::min(nextRetry_ * 2, kLongestRetry);
}

void PulseSession::finishChecks() {
    // Taken out as a whole, because finish() erases from checks_ and would invalidate a loop over
    // it.
    const std::vector<Check*> finished = std::move(checks_);
    checks_.clear();
    for (Check* check : finished) {
        checks_.push_back(check);  // finish() takes it out again
        finish(check);
    }
}

void PulseSession::finish(Check* check) {
    std::erase(checks_, check);
    cancelTimer(check->timer);
    const std::function<void()> done = std::move(check->done);
    delete check;
    if (done) done();
}

// change runs with snapshotMutex_ held, so it must not call snapshot(), which locks the same
// mutex. That is why telling the listeners is a separate step.
void PulseSession::update(const std::function<void(Snapshot&)>& change) {
    const std::lock_guard lock(snapshotMutex_);
    change(snapshot_);
}

void PulseSession::notify() {
    // A copy: a listener may remove listeners, itself included.
    std::vector<Listener> listeners;
    listeners.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
    for (const Listener& listener : listeners) listener();
}

void PulseSession::dropContext() {
    cancelTimer(connectTimer_);
    connectTimer_ = nullptr;
    // No reply from the dropped context will clear querying_, and a flag left set would hold back
    // the queries of the next connection.
    querying_ = false;
    queryAgain_ = false;
    if (!context_) return;
    // Disconnecting changes the context's state; with the callback still set, that would enter
    // connectionFailed() from in here.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

}  // namespace vesperly
