/*
 * Checks how fractions handed to an emitter reach the reader of a stream. A session opens its
 * stream with 0.0, passes on what is published in order, and closes with 1.0 on success or with
 * the error's text on failure. The last test drives a stream directly, once with a reader on
 * another thread and once with a stop request.
 */
#include "asr/ProgressEmitter.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <thread>

#include "PipelineTestSupport.h"

namespace tessarine {
namespace {

using pipelinetest::drain;

TEST(ProgressEmitterTest, SessionCarriesZeroTheFractionsAndOne) {
    ProgressEmitter emitter;
    emitter.publish(0.5);  // no session yet: dropped
    const auto stream = emitter.startSession();
    EXPECT_EQ(emitter.startSession(), stream);
    EXPECT_TRUE(emitter.isActive());
    // Out-of-range values are clamped, not dropped: -1.0 arrives as 0.0, 7.0 as 1.0, and NaN as
    // 0.0. The closing 1.0 comes from finishSession.
    for (double f : {0.25, -1.0, 7.0, std::numeric_limits<double>::quiet_NaN()}) emitter.publish(f);
    emitter.finishSession();
    EXPECT_FALSE(emitter.isActive());
    emitter.publish(0.75);   // after the end: dropped
    emitter.finishSession();  // nothing active: nothing happens
    const auto contents = drain(*stream);
    EXPECT_EQ(contents.values, (std::vector<double>{0.0, 0.25, 0.0, 1.0, 0.0, 1.0}));
    EXPECT_FALSE(contents.error);
    // The next session has a stream of its own.
    EXPECT_NE(emitter.startSession(), stream);
}

TEST(ProgressEmitterTest, FailedSessionEndsWithTheError) {
    ProgressEmitter emitter;
    const auto stream = emitter.startSession();
    emitter.publish(0.5);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("disk on fire")));
    EXPECT_FALSE(emitter.isActive());
    const auto contents = drain(*stream);
    EXPECT_EQ(contents.values, (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(contents.error, "disk on fire");
    emitter.failSession(std::make_exception_ptr(std::runtime_error("ignored")));  // no stream: harmless
}

TEST(ProgressStreamTest, ConsumerWaitsForValuesAndCanStopWaiting) {
    ProgressStream stream;
    std::vector<double> seen;
    // The loop ends when next returns nullopt after finish. The vector is read only after join, so
    // the two threads never touch it together.
    std::jthread consumer([&] {
        while (auto v = stream.next()) seen.push_back(*v);
    });
    stream.yield(0.1);
    stream.yield(0.2);
    stream.finish();
    consumer.join();
    EXPECT_EQ(seen, (std::vector<double>{0.1, 0.2}));

    ProgressStream open;
    open.yield(0.3);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(open.next(stop.get_token()), 0.3);  // buffered values first
    EXPECT_EQ(open.next(stop.get_token()), std::nullopt);
    EXPECT_FALSE(open.isFinished());
}

}  // namespace
}  // namespace tessarine
