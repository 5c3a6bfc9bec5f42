// Device choice and the LTC stream workers, on a fake audio host.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "audio_test_support.hpp"
#include "bv_gateway_runtime/audio/devices.hpp"
#include "bv_gateway_runtime/audio/fake_host.hpp"
#include "bv_gateway_runtime/audio/ltc_env.hpp"
#include "bv_gateway_runtime/audio/stream_worker.hpp"
#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/log_capture.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "libltc_audio.hpp"

namespace bv_gateway_runtime::audio {
namespace {

using brenovalt_mtc::FrameRate;
using Device = FakeAudioHost::Device;
using namespace std::chrono_literals;

// Builds the configuration a fake device offers as its default. Only rate, channels and format are
// set, and the last two have defaults, so a case spells out just the values it is about.
StreamConfig config(std::uint32_t rate, std::uint16_t channels = 2, SampleFormat format = SampleFormat::F32) {
    StreamConfig c;
    c.sample_rate = rate;
    c.channels = channels;
    c.format = format;
    return c;
}

// With std::nullopt the device has no readable name, which the lists leave out and a worker
// reports as "unknown". The configuration becomes the device's default, where the worker's start
// looks for it.
Device output_device(std::optional<std::string> name, StreamConfig c = config(48000)) {
    Device d;
    d.name = std::move(name);
    d.output = true;
    d.default_output = c;
    return d;
}

// Mirror of output_device for capture: the configuration goes to default_input, and one channel is
// the default.
Device input_device(std::optional<std::string> name, StreamConfig c = config(48000, 1)) {
    Device d;
    d.name = std::move(name);
    d.output = false;
    d.input = true;
    d.default_input = c;
    return d;
}

using test_support::eventually;

// A query is a case-sensitive substring of the name, untrimmed, and the first device in list order
// that supports the asked direction wins. An empty query asks for the host's default device
// instead of matching every name.
TEST(AudioDevices, FindDevice) {
    FakeAudioHost host;
    // Positions in this list are the indexes expected below: 0 is the input, 1 the nameless
    // output, 2 and 3 the two named outputs.
    host.devices_list = {input_device("Studio In"), output_device(std::nullopt),
                         output_device("Studio Out A"), output_device("Studio Out B")};
    struct Case {
        const char* query;
        bool output;
        std::optional<int> index;
        const char* error;
    };
    // "Studio" as an output passes over index 0, which is an input, and index 1, which has no
    // name, and gives 2. The same query as an input gives 0. The empty query fails here because no
    // default index is set yet.
    const Case cases[] = {
        {"Studio", true, 2, ""},
        {"Out B", true, 3, ""},
        {"Studio", false, 0, ""},
        {"studio", true, std::nullopt, "no audio device matching 'studio'"},
        {"Studio In", true, std::nullopt, "no audio device matching 'Studio In'"},
        {" Studio", true, std::nullopt, "no audio device matching ' Studio'"},
        {"", true, std::nullopt, "no default audio device"},
    };
    for (const Case& c : cases) {
        const auto found = find_device(host, c.query, c.output);
        // Tests whether an index is expected, not its value, so the expected index 0 still counts
        // as a success.
        if (c.index) {
            ASSERT_TRUE(found) << c.query << ": " << found.error().one_line();
            EXPECT_EQ(found->index, *c.index) << c.query;
        } else {
            ASSERT_FALSE(found) << c.query;
            EXPECT_EQ(found.error().one_line(), c.error);
        }
    }
    // The default is taken by index and not by name, so the nameless device 1 can be chosen.
    host.default_output_index = 1;
    EXPECT_EQ(find_device(host, "", true)->index, 1);

    // The two calls treat a failed enumeration differently: find_device passes the host's text on,
    // while the list comes back empty with no error.
    host.enumeration_error = "the audio service is gone";
    EXPECT_EQ(find_device(host, "Studio", true).error().one_line(), "the audio service is gone");
    EXPECT_TRUE(list_audio_outputs(host).empty());
}

// A device that works in both directions appears in both lists, and each list keeps the host's
// order.
TEST(AudioDevices, ListsLeaveOutTheOtherDirectionAndUnreadableNames) {
    FakeAudioHost host;
    Device both = output_device("Both");
    both.input = true;
    host.devices_list = {input_device("In"), output_device(std::nullopt), both, output_device("Out")};
    EXPECT_EQ(list_audio_outputs(host), (std::vector<std::string>{"Both", "Out"}));
    EXPECT_EQ(list_audio_inputs(host), (std::vector<std::string>{"In", "Both"}));
}

// 48000 Hz replaces the default rate only when some range with the default's own channel count and
// sample format contains it. Otherwise the default rate stays, whatever it is.
TEST(AudioDevices, Prefer48k) {
    struct Case {
        StreamConfig default_config;
        std::vector<ConfigRange> ranges;
        std::uint32_t chosen_rate;
    };
    // The second and third cases contain 48000 but differ in channels or in format, so 44100
    // stays. The fourth needs the second range to be looked at as well, since the first holds
    // 44100 alone. The fifth starts one hertz too high. With no ranges, 96000 is kept and not
    // lowered.
    const Case cases[] = {
        {config(44100), {{2, 8000, 96000, SampleFormat::F32}}, 48000},
        {config(44100), {{1, 8000, 96000, SampleFormat::F32}}, 44100},
        {config(44100), {{2, 8000, 96000, SampleFormat::I16}}, 44100},
        {config(44100), {{2, 44100, 44100, SampleFormat::F32}, {2, 48000, 48000, SampleFormat::F32}}, 48000},
        {config(44100), {{2, 48001, 96000, SampleFormat::F32}}, 44100},
        {config(96000), {}, 96000},
        {config(48000), {}, 48000},
    };
    for (const Case& c : cases) {
        FakeAudioHost host;
        Device d = output_device("Out", c.default_config);
        d.output_ranges = c.ranges;
        host.devices_list = {d};
        // {0} is the index of the host's only device.
        const StreamConfig chosen = prefer_48k(host, {0}, true, c.default_config);
        EXPECT_EQ(chosen.sample_rate, c.chosen_rate);
        // The rate is all that may change; the channels and the format must come back as they were
        // in the default.
        EXPECT_EQ(chosen.channels, c.default_config.channels);
        EXPECT_EQ(chosen.format, c.default_config.format);
    }
}

// One way for a start to fail. The device is copied into a fresh host for each case, and the error
// is the whole one-line text, including the prefix that names the failing step.
struct OutputStartCase {
    const char* name;
    Device device;
    const char* error;
};

// Each device breaks a different step of the start: reading the default configuration, accepting
// its sample format, opening the stream, or starting the opened stream.
TEST(LtcOutputWorker, StartFailures) {
    Device refuses_open = output_device("Out");
    refuses_open.open_refusal = "device busy";
    Device refuses_start = output_device("Out");
    refuses_start.start_refusal = "cannot start";
    Device no_config = output_device("Out");
    no_config.default_output.reset();
    const OutputStartCase cases[] = {
        {"unsupported format", output_device("Out", config(48000, 2, SampleFormat::I32)),
         "unsupported audio sample format I32"},
        {"refused stream", refuses_open, "LTC output stream: device busy"},
        {"refused start", refuses_start, "stream start: cannot start"},
        {"no configuration", no_config, "audio output config: the device has no default configuration"},
    };
    for (const auto& c : cases) {
        FakeAudioHost host;
        host.devices_list = {c.device};
        // The clock is left unset, since these starts fail before any callback could ask for the
        // time.
        auto clock = std::make_shared<audio_test::SetClock>();
        const auto worker = LtcOutputWorker::start_leg(
            host, "Out", audio_test::rolling_ltc_engine(FrameRate::Fps30), clock, false);
        ASSERT_FALSE(worker) << c.name;
        EXPECT_EQ(worker.error().one_line(), c.error) << c.name;
        // Matters most for the refused start: there the stream had already opened, so the failing
        // start has to drop it again.
        EXPECT_TRUE(host.live_streams().empty()) << c.name;
    }
}

// A device that does not answer while its stream opens (a JACK server that
// stopped meanwhile) fails the start after the bound of a JACK client's open;
// once it answers, the worker left behind stops the stream and ends.
TEST(LtcOutputWorker, AStreamThatDoesNotOpenInTimeFailsTheStartAndIsStoppedOnceItOpens) {
    // The fake's open waits on this future. It is shared, so the copy of the device held by the
    // host waits on the same promise.
    std::promise<void> answer;
    Device held = output_device("Out");
    held.open_held = answer.get_future().share();
    FakeAudioHost host;
    host.devices_list = {held};
    // The device answers in 15 s whatever, so that a wait without a limit ends.
    std::mutex mutex;
    std::condition_variable answer_now;
    bool answering = false;
    std::thread device([&] {
        std::unique_lock lock(mutex);
        // The predicate makes an early notify harmless: if answering is already true, the wait
        // returns at once.
        answer_now.wait_for(lock, 15s, [&] { return answering; });
        answer.set_value();
    });

    const auto asked = std::chrono::steady_clock::now();
    const auto worker =
        LtcOutputWorker::start_leg(host, "Out", audio_test::rolling_ltc_engine(FrameRate::Fps30),
                                   std::make_shared<audio_test::SetClock>(), false);
    const auto waited = std::chrono::steady_clock::now() - asked;
    {
        // The flag changes under the mutex, so the notify cannot fall between the device thread's
        // check of it and its sleep.
        const std::lock_guard lock(mutex);
        answering = true;
    }
    answer_now.notify_one();
    // Joined before the first ASSERT, because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    device.join();

    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().one_line(), "the audio device did not start within 3000 ms");
    // The start must use up the full open wait; 5 ms are allowed for timing. The upper bound stays
    // well under the 15 s after which the device would answer by itself.
    EXPECT_GE(waited, midi::jack_lifecycle::kOpenWait - 5ms);
    EXPECT_LT(waited, midi::jack_lifecycle::kOpenWait + 5s) << "on a loaded machine; not the device's 15 s";
    // An empty list of live streams would also hold before the late open, so last_opened is
    // checked with it to show that the stream did open and was then stopped.
    EXPECT_TRUE(
        eventually([&] { return host.last_opened().has_value() && host.live_streams().empty(); }, 10s))
        << "the stream opened late is stopped";
    // The count covers the StreamWorker threads of the whole process. Waiting for zero also keeps
    // the local host in scope until the abandoned thread has ended.
    EXPECT_TRUE(eventually([] { return StreamWorker::threads_running() == 0; }, 10s))
        << "the thread left behind ends";
}

// Once the process is ending (Ctrl-C), a start whose stream does not open
// is waited for the lifecycle's shutdown wait at most, whether the shutdown
// began before the start or while it waits. In a process of its own, since
// the shutdown is the process's.
void start_cut_at_shutdown(bool shutdown_first) {
    // The parent process sees only the exit code, so a broken expectation ends the child with 1 at
    // once. A gtest EXPECT here would be recorded in the child and lost when it exits with 0.
    const auto check = [](bool holds, const std::string& what) {
        if (holds) return;
        std::fprintf(stderr, "not so: %s\n", what.c_str());
        std::_Exit(1);
    };
    // Never fulfilled, so only the start's own limits can end the wait.
    std::promise<void> never;
    Device held = output_device("Out");
    held.open_held = never.get_future().share();
    FakeAudioHost host;
    host.devices_list = {held};

    // Holds the steady clock's raw tick count, as the later thread may write it while this one
    // waits. It is turned back into a time point below with the same duration type.
    std::atomic<std::int64_t> shutdown_at_ns{0};
    const auto begin_shutdown = [&] {
        // Stamped before the shutdown begins, so the time measured from it is never shorter than
        // the wait that really followed. The lower bound below relies on this order.
        shutdown_at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
        midi::jack_lifecycle::begin_shutdown();
    };
    // Stays without a thread when the shutdown comes first, which is why the join below asks
    // joinable().
    std::thread later;
    if (shutdown_first) {
        begin_shutdown();
    } else {
        // Placed inside the start's wait; what is measured runs from it.
        later = std::thread([&] {
            // Half a second puts the shutdown well inside the 3000 ms open wait, when the start is
            // already blocked.
            std::this_thread::sleep_for(500ms);
            begin_shutdown();
        });
    }
    const auto worker =
        LtcOutputWorker::start_leg(host, "Out", audio_test::rolling_ltc_engine(FrameRate::Fps30),
                                   std::make_shared<audio_test::SetClock>(), false);
    const auto returned = std::chrono::steady_clock::now();
    // The join ensures that the stamp is written before it is read. A start that returned too
    // early, say after 100 ms, would then give a negative time against a stamp at 500 ms and fail
    // the lower bound.
    if (later.joinable()) later.join();
    const auto shutdown_at =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(shutdown_at_ns));
    check(!worker, "the start fails");
    // The message reads worker.error() even when the check holds. That is valid only because the
    // check before it has already ended the process if the start succeeded.
    check(worker.error().one_line() == "the audio device had not started when the bridge began to end",
          "the error says why: " + worker.error().one_line());
    check(returned - shutdown_at >= midi::jack_lifecycle::kShutdownWait - 5ms, "the shutdown wait is waited");
    // On a loaded machine; not the open's 3 s.
    check(returned - shutdown_at < midi::jack_lifecycle::kShutdownWait + 1500ms, "no longer");
    // Ends the child without running destructors, so the thread still held in the open and the
    // unfulfilled promise are not unwound.
    std::_Exit(0);
}

TEST(LtcOutputWorkerDeathTest, AtShutdownAStartWaitsTheShutdownWaitAtMost) {
    // The threadsafe style runs the test binary anew for each child instead of only forking, so
    // threads of the parent play no part. Each EXPECT_EXIT has its own process, so the first
    // shutdown is not still in force for the second.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_cut_at_shutdown(true), testing::ExitedWithCode(0), "") << "shutdown before the start";
    EXPECT_EXIT(start_cut_at_shutdown(false), testing::ExitedWithCode(0), "") << "shutdown while it waits";
}

// Follows one output from its start through rendering to a failed stream and the worker's end. The
// buffer and drive settings come from the environment, so they are set before the start.
TEST(LtcOutputWorker, StartsLogsRendersAndReportsStreamErrors) {
    test_support::ScopedEnv buffer(ltc_env::kBuffer, "+256");
    test_support::ScopedEnv differential(ltc_env::kDifferential, "1");
    test_support::LogCapture log(spdlog::level::info);
    FakeAudioHost host;
    host.devices_list = {output_device("Desk Out", config(44100, 2, SampleFormat::I16))};
    // The range includes 48000 Hz with the same channels and format as the default, so the stream
    // opens at 48000 although the default is 44100.
    host.devices_list[0].output_ranges = {{2, 44100, 48000, SampleFormat::I16}};
    auto clock = std::make_shared<audio_test::SetClock>();
    clock->set(1000.0);
    // The leg carries the device's full name, while the start below asks only for "Desk".
    auto engine = audio_test::rolling_ltc_engine(FrameRate::Fps25, 0, "Desk Out");
    auto failed = std::make_shared<std::atomic<std::uint32_t>>(0);
    {
        auto started = LtcOutputWorker::start_leg(host, "Desk", engine, clock, false, failed);
        ASSERT_TRUE(started) << started.error().one_line();
        // Held by pointer so that the worker can be destroyed, and that moment timed, before the
        // scope ends.
        auto worker = std::make_unique<LtcOutputWorker>(std::move(*started));
        EXPECT_EQ(worker->device_name(), "Desk Out");
        const auto opened = host.last_opened();
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->sample_rate, 48000u);
        EXPECT_EQ(opened->fixed_buffer_frames, 256u);
        const std::string text = log.all_text();
        EXPECT_NE(text.find("LTC output: differential drive (odd channels inverted)"), std::string::npos);
        EXPECT_NE(text.find("LTC output: Desk Out @ 48000 Hz, I16, 2 ch"), std::string::npos);
        EXPECT_NE(text.find("LTC output: fixed buffer 256 frames"), std::string::npos);

        auto streams = host.live_streams();
        ASSERT_EQ(streams.size(), 1u);
        // 256 frames of two interleaved channels.
        std::vector<std::int16_t> samples(512);
        bool sound = false;
        // At most 40 buffers of 256 frames, about 213 ms or a little over five LTC frames at 25
        // fps, which is enough for the signal to begin.
        for (int k = 0; k < 40 && !sound; ++k) {
            ASSERT_TRUE(streams[0]->run(samples.data(), samples.size(), {1.0, 1.0 + 256.0 / 48000.0}));
            // The reference time advances by the length of the audio just rendered: 256 frames at
            // 48 per millisecond are about 5.33 ms. Clock and samples therefore agree and the
            // timeline rolls evenly.
            clock->set(1000.0 + (k + 1) * 256.0 / 48.0);
            // Steps through left and right pairs. With differential drive the second channel must
            // be the exact negative of the first, in silence too.
            for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
                sound = sound || samples[i] != 0;
                EXPECT_EQ(samples[i + 1], static_cast<std::int16_t>(-samples[i]));
            }
        }
        EXPECT_TRUE(sound);
        EXPECT_EQ(engine->lock()->last_emitted_frames()->second, FrameRate::Fps25);

        streams[0]->fail("device unplugged");
        EXPECT_TRUE(eventually([&] {
            return log.all_text().find(
                       "warning bv_gateway_runtime::audio: LTC output stream error: device unplugged") !=
                   std::string::npos;
        })) << log.all_text();
        // The failure is the session's to report; the failed stream is dropped at once.
        EXPECT_TRUE(eventually([&] { return failed->load() == 1; }));
        EXPECT_TRUE(eventually([&] { return streams[0]->dropped(); }));
        // The failed stream is already gone, so ending the worker has nothing left to wait for and
        // must be quick.
        const auto before_drop = std::chrono::steady_clock::now();
        worker.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before_drop, std::chrono::milliseconds(150));
    }
}

// Two outputs sharing the session's count: each counts while its device is
// gone, is attached again when it returns (logged both ways), and a stream
// that then fails for good counts once.
TEST(LtcOutputWorker, AnOutputCountsAsDownWhileItsDeviceIsGone) {
    test_support::LogCapture log(spdlog::level::info);
    FakeAudioHost host;
    host.devices_list = {output_device("Late Interface"), output_device("Desk Out")};
    auto clock = std::make_shared<audio_test::SetClock>();
    clock->set(1000.0);
    auto engine = audio_test::rolling_ltc_engine(FrameRate::Fps25, 0, "Late Interface");
    auto down = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::vector<std::unique_ptr<LtcOutputWorker>> workers;
    // The start order fixes the indexes used below: streams[0] is "Late Interface" and streams[1]
    // is "Desk Out". Both workers get the same counter.
    for (const char* query : {"Late", "Desk"}) {
        auto started = LtcOutputWorker::start_leg(host, query, engine, clock, false, down);
        ASSERT_TRUE(started) << started.error().one_line();
        workers.push_back(std::make_unique<LtcOutputWorker>(std::move(*started)));
    }
    auto streams = host.live_streams();
    ASSERT_EQ(streams.size(), 2u);
    // The workers change the count and write the log on their own threads, so both helpers poll
    // instead of reading once.
    const auto count_is = [&](std::uint32_t n) { return eventually([&] { return down->load() == n; }); };
    const auto logged = [&](const std::string& line) {
        return eventually([&] { return log.all_text().find(line) != std::string::npos; });
    };

    streams[0]->set_device_there(false);
    EXPECT_TRUE(count_is(1));
    EXPECT_TRUE(
        logged("warning bv_gateway_runtime::audio: LTC output: Late Interface went away — attaching it "
               "again when it returns\n"))
        << log.all_text();
    streams[1]->set_device_there(false);
    EXPECT_TRUE(count_is(2));
    streams[0]->set_device_there(true);
    EXPECT_TRUE(count_is(1));
    EXPECT_TRUE(
        logged("info bv_gateway_runtime::audio: LTC output: Late Interface is back — attached again\n"))
        << log.all_text();
    EXPECT_TRUE(streams[0]->playing());

    // This output is already counted as gone when its stream fails. The count must stay at 1 and
    // not rise to 2.
    streams[1]->fail("device unplugged");
    EXPECT_TRUE(eventually([&] { return streams[1]->dropped(); }));
    // Waits two wake periods, so a wrong second count would have time to appear; polling for 1
    // would succeed at once and show nothing.
    std::this_thread::sleep_for(StreamWorker::kWakePeriod * 2);
    EXPECT_EQ(down->load(), 1u);
    // With the failed output still counted, losing the first one again gives 2. Destroying the
    // workers then takes both off, the failed one included.
    streams[0]->set_device_there(false);
    EXPECT_TRUE(count_is(2));
    workers.clear();
    EXPECT_EQ(down->load(), 0u);
}

// An output whose callbacks stop (its server runs no cycles) counts as
// stalled until they run again; one whose callbacks never ran does not.
TEST(LtcOutputWorker, CountsItselfStalledWhileItsCallbacksStop) {
    test_support::LogCapture log(spdlog::level::info);
    FakeAudioHost host;
    host.devices_list = {output_device("Desk Out", config(48000, 1))};
    auto clock = std::make_shared<audio_test::SetClock>();
    clock->set(1000.0);
    auto engine = audio_test::rolling_ltc_engine(FrameRate::Fps25, 0, "Desk Out");
    auto stalled = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto started = LtcOutputWorker::start_leg(host, "Desk", engine, clock, false, nullptr, stalled);
    ASSERT_TRUE(started) << started.error().one_line();
    auto worker = std::make_unique<LtcOutputWorker>(std::move(*started));
    auto streams = host.live_streams();
    ASSERT_EQ(streams.size(), 1u);
    // Well past the stall limit without a single callback, so a worker that counted from its start
    // would show up here.
    std::this_thread::sleep_for(2 * StreamWorker::kStallAfter);
    EXPECT_EQ(stalled->load(), 0u);  // never called back: not a stall

    std::vector<float> samples(256);
    const auto run_once = [&] { return streams[0]->run(samples.data(), samples.size(), {1.0, 1.0}); };
    // The first callback arms the stall check; as none follows, the worker counts itself stalled.
    ASSERT_TRUE(run_once());
    EXPECT_TRUE(eventually([&] { return stalled->load() == 1u; }, std::chrono::seconds(5)));
    // The worker counts the stall, then logs it.
    EXPECT_TRUE(eventually([&] {
        return log.all_text().find("warning bv_gateway_runtime::audio: LTC output Desk Out stalled: its server "
                                   "runs no cycles") != std::string::npos;
    })) << log.all_text();
    // Runs a callback on every poll, so that callbacks keep coming until the worker notices. Once
    // the poll ends they stop again, which brings on the second stall below.
    ASSERT_TRUE(eventually(
        [&] {
            run_once();
            return stalled->load() == 0u;
        },
        std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] {
        return log.all_text().find(
                   "info bv_gateway_runtime::audio: LTC output Desk Out runs again, at the "
                   "current position") != std::string::npos;
    })) << log.all_text();

    // A worker that goes while stalled takes itself off the count.
    EXPECT_TRUE(eventually([&] { return stalled->load() == 1u; }, std::chrono::seconds(5)));
    worker.reset();
    EXPECT_EQ(stalled->load(), 0u);
}

TEST(LtcOutputWorker, AnUnnamedDefaultDeviceIsUnknownAndCallbackWarningsReachTheLog) {
    test_support::LogCapture log(spdlog::level::info);
    FakeAudioHost host;
    // The device is reached only through the default index and an empty query, since it has no
    // name to match.
    host.devices_list = {output_device(std::nullopt, config(48000, 1))};
    host.default_output_index = 0;
    auto clock = std::make_shared<audio_test::SetClock>();
    clock->set(1000.0);
    auto engine = audio_test::rolling_ltc_engine(FrameRate::Fps30, 0, "unknown");
    auto worker = LtcOutputWorker::start_leg(host, "", engine, clock, false);
    ASSERT_TRUE(worker) << worker.error().one_line();
    EXPECT_EQ(worker->device_name(), "unknown");
    auto stream = host.live_streams().at(0);
    // 480 mono samples at 48000 Hz last 10 ms, the step by which the clock advances after each
    // callback.
    std::vector<float> samples(480);
    double now = 1000.0;
    for (int k = 0; k < 100; ++k) {
        // The clock is set after the callback, so callback 50 still reads 1500 ms and callback 51
        // reads 2510 ms. That jump against the steadily rendered audio causes the realign.
        if (k == 50) now += 1000.0;  // a seek one second on
        stream->run(samples.data(), samples.size(), {1.0, 1.01});
        now += 10.0;
        clock->set(now);
    }
    // The log text is matched only up to the first digit of the phase error, so its exact value is
    // left open.
    EXPECT_TRUE(eventually([&] {
        return log.all_text().find("warning bv_gateway_runtime::audio: LTC realign: phase err -3") !=
               std::string::npos;
    })) << log.all_text();
}

TEST(LtcInputWorker, ForcedRateObservationsAndFailures) {
    test_support::LogCapture log(spdlog::level::info);
    FakeAudioHost host;
    host.devices_list = {input_device("Line In", config(48000, 1))};
    auto clock = std::make_shared<audio_test::SetClock>();
    clock->set(5000.0);
    {
        // Overrides the device's default of 48000 Hz. The log still shows the default first and
        // then the forced rate, at which the stream opens.
        test_support::ScopedEnv rate(ltc_env::kInRate, "44100");
        auto [tx, rx] = LtcObsChannel::make(4096);
        auto worker = LtcInputWorker::start(host, "Line", std::nullopt, clock, std::move(tx));
        ASSERT_TRUE(worker) << worker.error().one_line();
        EXPECT_NE(log.all_text().find("LTC input: Line In @ 48000 Hz, F32, 1 ch"), std::string::npos);
        EXPECT_NE(log.all_text().find("LTC input: forcing 44100 Hz"), std::string::npos);
        EXPECT_EQ(host.last_opened()->sample_rate, 44100u);

        // 20 frames at 25 fps last 0.8 s, or 35280 samples at 44100 Hz. The signal must be
        // rendered at the forced rate, because the worker decodes at that rate.
        ltc_test::LibltcSignal signal;
        signal.sample_rate = 44100.0;
        signal.fps = 25.0;
        signal.frame_count = 20;
        auto audio = ltc_test::render_with_libltc(signal);
        auto stream = host.live_streams().at(0);
        // Feeds blocks of 441 samples, 10 ms each, and drops a tail shorter than a block.
        for (std::size_t at = 0; at + 441 <= audio.samples.size(); at += 441)
            stream->run(audio.samples.data() + at, 441, {2.0, 1.99});
        std::vector<LtcObs> received;
        while (auto obs = rx.try_receive())
            received.push_back(*obs);
        // Asks for 16 of the 20 frames, leaving room for frames at the ends of the signal that the
        // decoder does not report.
        ASSERT_GE(received.size(), 16u);
        EXPECT_EQ(received.back().tc.rate, FrameRate::Fps25);
    }
    // A failed start releases the sender: the channel closes.
    host.devices_list[0].open_refusal = "sample rate not supported";
    test_support::ScopedEnv rate(ltc_env::kInRate, "12345");
    auto [tx, rx] = LtcObsChannel::make(16);
    auto worker = LtcInputWorker::start(host, "Line", std::nullopt, clock, std::move(tx));
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().one_line(), "LTC input stream: sample rate not supported");
    EXPECT_TRUE(rx.closed());
    // Here the device lookup itself fails, so no stream is tried and the refusal set above does
    // not show in the error.
    EXPECT_EQ(LtcInputWorker::start(host, "Mic", std::nullopt, clock, LtcObsChannel::make(1).first)
                  .error()
                  .one_line(),
              "no audio device matching 'Mic'");
}

}  // namespace
}  // namespace bv_gateway_runtime::audio
