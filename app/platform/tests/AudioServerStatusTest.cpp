// How the audio server's state reads to the user: the microphone status the
// tray and the windows show, and the plain-words reasons of recording errors.
#include <gtest/gtest.h>

#include "MicrophoneStatusPrinter.h"
#include "platform/Permissions.h"
#include "platform/PulseSession.h"

namespace vesperly {
namespace {

using Snapshot = PulseSession::Snapshot;
using Connection = Snapshot::Connection;

// The defaults stand for a server that has not yet said anything about its sources. sourceKnown
// with no source is different: the server has answered, and there is none.
Snapshot snapshot(Connection connection, int error, bool sourceKnown = false,
                  std::optional<PulseSession::SourceInfo> source = std::nullopt) {
    Snapshot s;
    s.connection = connection;
    s.error = error;
    s.sourceKnown = sourceKnown;
    s.defaultSource = std::move(source);
    return s;
}

// The name is the same for each source, so the expected statuses can only be met through the
// description and the monitor flag.
PulseSession::SourceInfo source(const char* description, bool monitor) {
    PulseSession::SourceInfo info;
    info.name = "src";
    info.description = description;
    info.isMonitor = monitor;
    return info;
}

// Each row feeds one snapshot to microphoneStatusOf(). The error weighs more than the connection:
// connecting with PA_OK is unknown, but connecting after a refusal still reads as no server, and a
// timeout reads as not answering even when the session is ready and a microphone is known.
TEST(AudioServerStatus, TheMicrophoneReadsFromWhatTheSessionKnows) {
    struct Case {
        const char* name;
        Snapshot snapshot;
        // Changes how a refused connection reads: no server outside a sandbox, but denied inside
        // one, where the socket may just be out of reach.
        bool sandboxed;
        MicrophoneStatus expected;
    };
    const Case cases[] = {
        {"first attempt", snapshot(Connection::connecting, PA_OK), false, MicrophoneStatus::unknown()},
        {"connected, asking", snapshot(Connection::ready, PA_OK), false, MicrophoneStatus::unknown()},
        {"a microphone", snapshot(Connection::ready, PA_OK, true, source("USB Mic", false)), false,
         MicrophoneStatus::available("USB Mic")},
        {"only a monitor", snapshot(Connection::ready, PA_OK, true, source("Monitor of Speakers", true)), false,
         MicrophoneStatus::noMicrophone("Monitor of Speakers")},
        {"no source", snapshot(Connection::ready, PA_OK, true), false, MicrophoneStatus::noMicrophone()},
        {"no server", snapshot(Connection::failed, PA_ERR_CONNECTIONREFUSED), false, MicrophoneStatus::noServer()},
        {"retrying", snapshot(Connection::connecting, PA_ERR_CONNECTIONREFUSED), false, MicrophoneStatus::noServer()},
        {"no socket in a sandbox", snapshot(Connection::failed, PA_ERR_CONNECTIONREFUSED), true,
         MicrophoneStatus::denied()},
        {"refused", snapshot(Connection::failed, PA_ERR_ACCESS), false, MicrophoneStatus::denied()},
        {"server went away", snapshot(Connection::failed, PA_ERR_CONNECTIONTERMINATED), false,
         MicrophoneStatus::noServer()},
        {"stuck", snapshot(Connection::ready, PA_ERR_TIMEOUT, true, source("USB Mic", false)), false,
         MicrophoneStatus::notAnswering()},
        {"stuck while connecting", snapshot(Connection::connecting, PA_ERR_TIMEOUT), false,
         MicrophoneStatus::notAnswering()},
    };
    for (const Case& c : cases) EXPECT_EQ(microphoneStatusOf(c.snapshot, c.sandboxed), c.expected) << c.name;
}

// The phrases start in lower case and have no full stop because they follow a prefix, as in
// "Recording failed: the audio server did not answer within 2 s".
TEST(AudioServerStatus, RecordingErrorsSayTheReasonInPlainWords) {
    EXPECT_EQ(plainAudioServerReason(PA_ERR_TIMEOUT), "the audio server did not answer within 2 s");
    EXPECT_EQ(plainAudioServerReason(PA_ERR_CONNECTIONREFUSED), "no audio server is running");
    EXPECT_EQ(plainAudioServerReason(PA_ERR_ACCESS), "the audio server refused access to the microphone");
    EXPECT_EQ(plainAudioServerReason(PA_ERR_NOENTITY), "no microphone was found");
    EXPECT_EQ(plainAudioServerReason(PA_ERR_CONNECTIONTERMINATED), "the audio server closed the connection");
    // A code with no sentence of its own falls back to PulseAudio's error text in curly quotes, so
    // the message still names a cause.
    EXPECT_EQ(plainAudioServerReason(PA_ERR_PROTOCOL), "the audio server reported \u201CProtocol error\u201D");
}

}  // namespace
}  // namespace vesperly
