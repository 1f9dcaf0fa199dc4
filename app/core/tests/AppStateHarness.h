#pragma once

// The dictation controller over fakes, for the controller's tests.

#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <vector>

#include "FakeCollaborators.h"
#include "LogLines.h"
#include "core/AppState.h"

namespace vesperly::testing {

using Phase = TranscriptionPhase;

inline constexpr int kWaitMs = 5000;

template <typename Predicate>
bool eventually(Predicate predicate) {
    return QTest::qWaitFor(predicate, kWaitMs);
}

/// The fakes and the controller built on them.
struct Harness {
    Fakes fakes;
    FakeRecorder& recorder = *fakes.recorder;
    FakeTranscriber& transcriber = *fakes.transcriber;
    FakePaster& paster = *fakes.paster;
    FakePermissions& permissions = *fakes.permissions;
    FakeLoginItem& loginItem = *fakes.loginItem;
    FakeShortcutFacility& keys = *fakes.shortcuts;
    FakeModelStore& modelStore = *fakes.modelStore;
    std::unique_ptr<AppState> state;

    /// Builds the controller and lets its first main-loop turn run (the initial
    /// microphone read lands there).
    AppState& create() {
        state = std::make_unique<AppState>(std::move(fakes.bundle));
        QSignalSpy micRead(state.get(), &AppState::micGrantedChanged);
        EXPECT_TRUE(micRead.wait(kWaitMs));
        return *state;
    }

    /// Builds the controller with the model loaded, then clears the log.
    AppState& createReady() {
        create();
        state->loadModelIfNeeded();
        EXPECT_TRUE(eventually([&] { return state->modelStatus() == ModelStatus::ready(); }));
        clearLog();
        return *state;
    }

    bool waitForPhase(const Phase& phase) {
        return eventually([&] { return state->phase() == phase; });
    }

    /// One press and release with the log cleared in between; true once the
    /// controller is idle again.
    bool dictate() {
        keys.press();
        clearLog();
        keys.release();
        return waitForPhase(Phase::idle());
    }
};

/// Collects every value a property is written with.
template <typename Value>
class Writes {
public:
    template <typename Signal, typename Read>
    Writes(AppState& state, Signal signal, Read read) {
        QObject::connect(&state, signal, &context_, [this, &state, read] { values.push_back((state.*read)()); });
    }
    std::vector<Value> values;

private:
    QObject context_;
};

}  // namespace vesperly::testing
