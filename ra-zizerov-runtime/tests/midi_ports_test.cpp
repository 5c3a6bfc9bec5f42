/*
 * Drives MIDI output and input ports, the port lists and the device watcher against a fake
 * platform layer that can add and remove ports, refuse calls and deliver messages. Outgoing
 * messages pass from a sink to the layer, which records them per port; incoming ones pass from the
 * layer through a source, which stamps them with the reference time, into a bounded channel. The
 * watcher notices changes on a thread of its own, so tests that remove or restore a port poll for
 * the effect instead of expecting it at once. Ownership is checked as well: closing a source must
 * end its channel and release its clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "midi_test_support.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using bv_gateway_runtime::midi::MidiIn;
using bv_gateway_runtime::midi::MidiInChannel;
using bv_gateway_runtime::midi::MidiPortSink;
using bv_gateway_runtime::midi::MidiPortSource;
using bv_gateway_runtime::midi::NullSink;
using test_support::eventually;
using test_support::FakeMidi;
using test_support::SetClock;
using Bytes = std::vector<std::uint8_t>;

// One lookup: the ports present, where an empty optional stands for a port whose name cannot be
// read, the text searched for, and either the opened port's name or the whole error line.
struct OutputLookup {
    std::vector<std::optional<std::string>> outputs;
    std::string query;
    std::string opened_or_error;
};

TEST(MidiPortSink, OpensTheFirstOutputContainingTheQueryOrListsWhatExists) {
    // Matching is by case-sensitive substring and the first hit in platform order wins. "2" finds
    // Bus 2, "bus" finds nothing, and an empty query matches the first port with a readable name.
    const std::vector<OutputLookup> table = {
        {{"Bus 1", "Bus 2"}, "Bus", "Bus 1"},
        {{"Bus 1", "Bus 2"}, "2", "Bus 2"},
        {{"Bus 1", "Bus 2"}, "", "Bus 1"},
        {{"Bus 1", "Bus 2"}, "bus", "no MIDI output matching 'bus' (available: [Bus 1, Bus 2])."},
        {{}, "Bus", "no MIDI output matching 'Bus' (available: [])."},
        // A port whose name cannot be read is skipped and not listed.
        {{std::nullopt, "Bus 2"}, "", "Bus 2"},
        {{std::nullopt}, "x", "no MIDI output matching 'x' (available: [])."},
        {{"Same", "Same"}, "y", "no MIDI output matching 'y' (available: [Same, Same])."},
    };
    for (const auto& row : table) {
        FakeMidi midi;
        for (const auto& name : row.outputs) {
            if (name) {
                midi.layer.add_destination(*name);
            } else {
                midi.layer.add_unnamed_destination();
            }
        }
        auto sink = MidiPortSink::open_by_name(midi.system, row.query);
        // Success and failure fold into one string, so each row needs a single expected value.
        const std::string outcome = sink ? (*sink)->name() : sink.error().one_line();
        EXPECT_EQ(outcome, row.opened_or_error) << "query '" << row.query << "'";
    }
}

TEST(MidiPortSink, NamesItsClientAndConnectionAndSendsToTheMatchedDestination) {
    FakeMidi midi;
    midi.layer.add_destination("Bus 1");
    auto sink = MidiPortSink::open_by_name(midi.system, "Bus");
    ASSERT_TRUE(sink) << sink.error().one_line();
    ASSERT_TRUE((*sink)->send(Bytes{0xF1, 0x21}));
    EXPECT_EQ(midi.layer.sent_to("Bus 1"), (std::vector<Bytes>{{0xF1, 0x21}}));
    // The connection name is separate from the client name and differs from the "ra-zizerov-in"
    // used by sources.
    EXPECT_EQ(midi.layer.connection_names(), std::vector<std::string>{"ra-zizerov-out"});
    for (const auto& name : midi.layer.client_names())
        EXPECT_EQ(name, "Brenovalt Vudiduri Vodovi");
}

// Each block has its own fake, so a failure set in one cannot leak into the next. They cover the
// connection, the virtual port and the client underneath both.
TEST(MidiPortSink, FailuresCarryTheirTexts) {
    {
        FakeMidi midi;
        midi.layer.add_destination("Bus 1");
        midi.layer.fail_connects("invalid port");
        auto sink = MidiPortSink::open_by_name(midi.system, "Bus");
        ASSERT_FALSE(sink);
        EXPECT_EQ(sink.error().one_line(), "MIDI connect failed: invalid port");
    }
    {
        FakeMidi midi;
        midi.layer.fail_virtual_sources("error creating virtual MIDI source");
        auto sink = MidiPortSink::create_virtual(midi.system, "Brenovalt TC");
        ASSERT_FALSE(sink);
        EXPECT_EQ(sink.error().one_line(),
                  "virtual MIDI port creation failed: error creating virtual MIDI source");
    }
    {
        FakeMidi midi;
        // The watcher must get its client before clients are made to fail; otherwise its own start
        // would fail too, and not just the opening of the sink.
        midi.watcher.init();
        midi.layer.fail_clients(-50);
        auto sink = MidiPortSink::open_by_name(midi.system, "Bus");
        ASSERT_FALSE(sink);
        // The chain runs from the outer context to the cause, whereas message() further down gives
        // the outer text alone.
        EXPECT_EQ(sink.error().chain(), (std::vector<std::string>{"MIDI subsystem init failed",
                                                                  "MIDI support could not be initialized"}));
        // What to do about it, after the report.
        EXPECT_TRUE(
            sink.error().report().ends_with("\nhint: MIDI needs the ALSA sequencer (kernel module snd-seq) "
                                            "or a running JACK server (jackd -d "
                                            "dummy serves without sound hardware; JACK_DEFAULT_SERVER names "
                                            "a server other than \"default\")"))
            << sink.error().report();
        auto virtual_sink = MidiPortSink::create_virtual(midi.system, "V");
        ASSERT_FALSE(virtual_sink);
        EXPECT_EQ(virtual_sink.error().message(), "MIDI subsystem init failed");
        auto outputs = bv_gateway_runtime::midi::list_outputs(midi.system);
        auto inputs = bv_gateway_runtime::midi::list_inputs(midi.system);
        ASSERT_FALSE(outputs);
        ASSERT_FALSE(inputs);
        // Sinks and both lists must report a missing MIDI system in the same words, so a caller
        // sees one error whichever it tries first.
        EXPECT_EQ(outputs.error().chain(), sink.error().chain());
        EXPECT_EQ(inputs.error().chain(), sink.error().chain());
    }
}

TEST(MidiPortSink, ASendFailureLeavesTheSinkUsable) {
    FakeMidi midi;
    midi.layer.add_destination("Bus 1");
    auto sink = MidiPortSink::open_by_name(midi.system, "Bus 1");
    ASSERT_TRUE(sink);
    midi.layer.fail_sends_to("Bus 1");
    auto failed = (*sink)->send(Bytes{0xF1, 0x00});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().one_line(), "MIDI send failed: error sending MIDI message to port");
    // An empty optional lifts the failure. The same sink then has to work without being opened
    // again, and the record holds just the second message because the refused one was not taken.
    midi.layer.fail_sends_to(std::nullopt);
    EXPECT_TRUE((*sink)->send(Bytes{0xF1, 0x10}));
    EXPECT_EQ(midi.layer.sent_to("Bus 1"), (std::vector<Bytes>{{0xF1, 0x10}}));
}

// The platform takes sends to a destination that has gone; the sink must not.
TEST(MidiPortSink, SendsToAVanishedDestinationFail) {
    FakeMidi midi;
    midi.layer.add_destination("Bus 1");
    midi.layer.add_destination("Bus 2");
    auto gone = MidiPortSink::open_by_name(midi.system, "Bus 1");
    auto kept = MidiPortSink::open_by_name(midi.system, "Bus 2");
    ASSERT_TRUE(gone && kept);
    ASSERT_TRUE((*gone)->send(Bytes{0xF1, 0x00}));
    midi.layer.remove_destination("Bus 1");
    // The loss is noticed with a delay, so sends may still succeed for a moment; from the first
    // failure on they must keep failing.
    ASSERT_TRUE(eventually([&] { return !(*gone)->send(Bytes{0xF1, 0x00}); }));
    auto failed = (*gone)->send(Bytes{0xF1, 0x00});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().one_line(), "MIDI send failed: error sending MIDI message to port");
    // The loss of one destination must not touch a sink connected to another.
    EXPECT_TRUE((*kept)->send(Bytes{0xF1, 0x00}));
    // A destination of the same name that comes back needs a new connection.
    midi.layer.add_destination("Bus 1");
    // A sink is tied to the destination it opened and not to the name, so the same name appearing
    // again does not revive it.
    EXPECT_FALSE((*gone)->send(Bytes{0xF1, 0x00}));
    auto reopened = MidiPortSink::open_by_name(midi.system, "Bus 1");
    ASSERT_TRUE(reopened);
    EXPECT_TRUE((*reopened)->send(Bytes{0xF1, 0x00}));
}

TEST(MidiPortSink, AVirtualSourceLivesAsLongAsItsSink) {
    FakeMidi midi;
    auto sink = MidiPortSink::create_virtual(midi.system, "Brenovalt TC");
    ASSERT_TRUE(sink);
    EXPECT_EQ((*sink)->name(), "Brenovalt TC");
    EXPECT_TRUE(midi.layer.has_virtual_source("Brenovalt TC"));
    // A virtual source is an input from the point of view of other programs, so it turns up in the
    // list of inputs.
    auto inputs = bv_gateway_runtime::midi::list_inputs(midi.system);
    ASSERT_TRUE(inputs);
    EXPECT_EQ(*inputs, std::vector<std::string>{"Brenovalt TC"});
    ASSERT_TRUE((*sink)->send(Bytes{0xF1, 0x00}));
    EXPECT_EQ(midi.layer.sent_to("Brenovalt TC").size(), 1u);
    midi.layer.fail_sends_to("Brenovalt TC");
    auto failed = (*sink)->send(Bytes{0xF1, 0x00});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().one_line(), "MIDI send failed: error sending MIDI to virtual destinations");
    // Assigning an error destroys the sink held by the result, and the virtual port has to vanish
    // with it.
    sink = common::Error("dropped");
    EXPECT_FALSE(midi.layer.has_virtual_source("Brenovalt TC"));
}

TEST(NullSink, AcceptsEverythingUnderItsDryRunName) {
    NullSink sink;
    EXPECT_EQ(sink.name(), "(dry-run)");
    EXPECT_TRUE(sink.send(Bytes{0xF0, 0x7F, 0xF7}));
    // Even an empty message is accepted, so a dry run does not fail on content.
    EXPECT_TRUE(sink.send(Bytes{}));
}

TEST(MidiLists, FollowThePlatformOrderWithDuplicatesAndWithoutUnreadableNames) {
    FakeMidi midi;
    auto empty_outputs = bv_gateway_runtime::midi::list_outputs(midi.system);
    auto empty_inputs = bv_gateway_runtime::midi::list_inputs(midi.system);
    ASSERT_TRUE(empty_outputs && empty_inputs);
    EXPECT_TRUE(empty_outputs->empty());
    EXPECT_TRUE(empty_inputs->empty());
    midi.layer.add_destination("Z out");
    midi.layer.add_unnamed_destination();
    midi.layer.add_destination("A out");
    midi.layer.add_destination("A out");
    midi.layer.add_source("In");
    midi.layer.add_unnamed_source();
    // The order is that of adding, with Z before A, so the list is not sorted. Both ports named "A
    // out" stay in it, while the unnamed one is left out.
    EXPECT_EQ(*bv_gateway_runtime::midi::list_outputs(midi.system),
              (std::vector<std::string>{"Z out", "A out", "A out"}));
    EXPECT_EQ(*bv_gateway_runtime::midi::list_inputs(midi.system), std::vector<std::string>{"In"});
}

TEST(MidiPortSource, StampsEachMessageWithTheClockLessItsAgeAndDropsWithoutTime) {
    FakeMidi midi;
    midi.layer.add_source("Port In 1");
    auto clock = std::make_shared<SetClock>(1000.0);
    auto [sender, receiver] = MidiInChannel::make(16);
    auto source = MidiPortSource::open_by_name(midi.system, "In", clock, std::move(sender));
    ASSERT_TRUE(source) << source.error().one_line();
    EXPECT_EQ((*source)->name(), "Port In 1");
    EXPECT_EQ(midi.layer.connection_names(), std::vector<std::string>{"ra-zizerov-in"});

    // Real-time messages such as timing clock and active sensing must come through as well, and
    // the SysEx message must arrive whole.
    const std::vector<Bytes> kinds = {
        {0xF1, 0x21},                                                  // quarter frame
        {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x00, 0x00, 0x00, 0xF7},  // full frame (SysEx)
        {0xF8},                                                        // timing clock
        {0xFE},                                                        // active sensing
    };
    for (const auto& message : kinds)
        midi.layer.deliver("Port In 1", message, 0.0);
    // The last argument is the age in milliseconds. The stamp is the time of arrival less that
    // age, so 1000 - 2.5 gives 997.5.
    midi.layer.deliver("Port In 1", {0x90, 0x40, 0x7F}, 2.5);
    // Without a reference time there is no valid stamp, so the next message is dropped: six are
    // delivered and five arrive.
    clock->set(std::nullopt);
    midi.layer.deliver("Port In 1", {0xF1, 0x30});

    std::vector<MidiIn> got;
    while (auto value = receiver.try_receive())
        got.push_back(std::move(*value));
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(got[i].bytes, kinds[i]);
        EXPECT_EQ(got[i].ref_ms, 1000.0);
    }
    EXPECT_EQ(got[4].ref_ms, 997.5);
}

TEST(MidiPortSource, AFullChannelDropsAndClosingTheSourceEndsTheChannel) {
    FakeMidi midi;
    midi.layer.add_source("In");
    auto clock = std::make_shared<SetClock>(5.0);
    // Room for three of the five messages sent. The channel keeps the oldest, 0 to 2, and drops
    // what comes while it is full, so delivery does not wait for the reader.
    auto [sender, receiver] = MidiInChannel::make(3);
    auto source = MidiPortSource::open_by_name(midi.system, "In", clock, std::move(sender));
    ASSERT_TRUE(source);
    for (std::uint8_t i = 0; i < 5; ++i)
        midi.layer.deliver("In", {0xF1, i});
    // A full channel is not a closed one; it ends when the source that owns the sender goes.
    EXPECT_FALSE(receiver.closed());
    source = common::Error("closed");
    EXPECT_EQ(midi.layer.listeners_on("In"), 0);
    std::vector<std::uint8_t> data;
    // Messages queued before the close can still be read, and the loop ends afterwards because no
    // sender is left.
    while (auto value = receiver.receive())
        data.push_back(value->bytes[1]);
    EXPECT_EQ(data, (std::vector<std::uint8_t>{0, 1, 2}));
    EXPECT_TRUE(receiver.closed());
}

TEST(MidiPortSource, FailuresCarryTheirTextsAndReleaseTheSender) {
    struct Row {
        bool fail_connect;
        std::string query;
        std::string error;
    };
    const std::vector<Row> table = {
        {false, "x", "no MIDI input matching 'x' (available: [In A, In B])"},
        {true, "In", "MIDI input connect failed: error connecting MIDI input port"},
    };
    for (const auto& row : table) {
        FakeMidi midi;
        midi.layer.add_source("In A");
        midi.layer.add_source("In B");
        if (row.fail_connect) midi.layer.fail_connects("error connecting MIDI input port");
        auto clock = std::make_shared<SetClock>(0.0);
        auto [sender, receiver] = MidiInChannel::make(4);
        auto source = MidiPortSource::open_by_name(midi.system, row.query, clock, std::move(sender));
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().one_line(), row.error);
        // The sender was moved into the failed call, so it must be released there, or a reader
        // would wait for a source that does not exist.
        EXPECT_TRUE(receiver.closed());
        // A count of one means that the failed source left no reference to the clock behind.
        EXPECT_EQ(clock.use_count(), 1);
    }
}

// A sender that quits and starts again under its name: the loss and the
// return are logged and its messages reach the same channel again; a
// return the platform refuses at first is tried again without a further change.
TEST(MidiPortSource, ASourceThatGoesIsLoggedAndReconnectedWhenAMatchingOneReturns) {
    FakeMidi midi;
    // Captures from info level up, because the return of a port is logged as info and its loss as
    // a warning.
    test_support::LogCapture logs(spdlog::level::info);
    midi.layer.add_source("Desk Out 1");
    auto clock = std::make_shared<SetClock>(10.0);
    auto [sender, receiver] = MidiInChannel::make(16);
    auto source = MidiPortSource::open_by_name(midi.system, "Desk Out", clock, std::move(sender));
    ASSERT_TRUE(source) << source.error().one_line();
    // Empties the channel and keeps the second byte of each message, which is enough to tell the
    // messages apart.
    const auto received = [&receiver] {
        Bytes data;
        while (auto value = receiver.try_receive())
            data.push_back(value->bytes[1]);
        return data;
    };
    midi.layer.deliver("Desk Out 1", {0xF1, 0x01});
    EXPECT_EQ(received(), Bytes{0x01});

    const std::string gone =
        "warning bv_gateway_runtime::midi: MIDI input Desk Out 1 went away — reconnecting when it returns\n";
    const std::string back = "info bv_gateway_runtime::midi: MIDI input Desk Out 1 is back — reconnected\n";
    midi.layer.remove_source("Desk Out 1");
    ASSERT_TRUE(eventually([&] { return logs.all_text().find(gone) != std::string::npos; }))
        << logs.all_text();
    // The old connection must be gone before the port returns, or messages could later arrive
    // twice.
    EXPECT_EQ(midi.layer.listeners_on("Desk Out 1"), 0);

    // Set before the port reappears, so the first attempt to reconnect is certain to be refused.
    midi.layer.fail_connects("error connecting MIDI input port");
    midi.layer.add_source("Desk Out 1");
    // Nothing signals a refused attempt, so a fixed wait gives the watcher time to try before the
    // log is checked for a false report of success.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(logs.all_text().find(back), std::string::npos) << logs.all_text();
    // No port changes from here on, so the reconnection can only come from a repeated attempt and
    // not from a new hotplug event.
    midi.layer.fail_connects(std::nullopt);
    ASSERT_TRUE(eventually([&] { return logs.all_text().find(back) != std::string::npos; }))
        << logs.all_text();
    EXPECT_EQ(midi.layer.listeners_on("Desk Out 1"), 1);
    midi.layer.deliver("Desk Out 1", {0xF1, 0x02});
    EXPECT_EQ(received(), Bytes{0x02});
    EXPECT_EQ((*source)->name(), "Desk Out 1");

    // Gone again, then closed: nothing is connected when it returns, and the channel ends.
    midi.layer.remove_source("Desk Out 1");
    ASSERT_TRUE(eventually([&] {
        // The first loss is still in the log. Searching from the position of the return line
        // onwards finds the second one only.
        const auto text = logs.all_text();
        return text.find(gone, text.find(back)) != std::string::npos;
    })) << logs.all_text();
    source = common::Error("closed");
    EXPECT_TRUE(receiver.closed());
    midi.layer.add_source("Desk Out 1");
    // The check is that nothing happens, which cannot be polled for, so the wait is a fixed one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(midi.layer.listeners_on("Desk Out 1"), 0);
    EXPECT_EQ(clock.use_count(), 1);
}

// Sources opened and closed while their sender keeps coming and going: a
// closed source is never connected again and its channel ends.
TEST(MidiPortSource, ClosingWhileTheWatcherReconnectsLeavesNothingBehind) {
    FakeMidi midi;
    test_support::LogCapture logs(spdlog::level::info);
    midi.layer.add_source("Flaky");
    std::atomic<bool> done{false};
    // Takes the port away and brings it back about every millisecond, so that opening, closing and
    // reconnecting overlap in changing ways.
    std::thread flapping([&] {
        while (!done.load()) {
            midi.layer.remove_source("Flaky");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            midi.layer.add_source("Flaky");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    auto clock = std::make_shared<SetClock>(0.0);
    // Until a hundred sources have been open, each for up to 4 ms.
    int opened = 0;
    // Opening fails while the port is away, so rounds are not counted but successes are. The
    // deadline stops the loop if openings keep failing, and the count of 100 then reports it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; opened < 100 && std::chrono::steady_clock::now() < deadline; ++round) {
        auto [sender, receiver] = MidiInChannel::make(4);
        auto source = MidiPortSource::open_by_name(midi.system, "Flaky", clock, std::move(sender));
        if (source) {
            ++opened;
            // Open times cycle through 0 to 4 ms, so the close falls at different points of the
            // port's cycle, sometimes in the middle of a reconnection.
            std::this_thread::sleep_for(std::chrono::microseconds(round % 5 * 1000));
        }
        source = common::Error("closed");
        // A reconnection under way when it closed lets go of the channel when it ends.
        EXPECT_TRUE(eventually([&receiver] { return receiver.closed(); })) << "round " << round;
    }
    EXPECT_EQ(opened, 100);
    done.store(true);
    // The thread has to be joined before the final counts, as it uses the layer and could still
    // bring the port back.
    flapping.join();
    std::size_t reconnections = 0;
    for (const auto& line : logs.lines())
        reconnections += line.text.ends_with("is back — reconnected");
    // Guards the test itself: without a single reconnection, the race between closing and
    // reconnecting would not have been exercised.
    EXPECT_GT(reconnections, 0u) << "the watcher never reconnected while a source was open";
    EXPECT_EQ(midi.layer.listeners_on("Flaky"), 0);
    EXPECT_EQ(clock.use_count(), 1);
}

// Four threads open a sink at the same time and each may find the watcher not yet started. They
// are joined before the count is read, so a second start would be seen.
TEST(SetupWatcher, StartsOneThreadForConcurrentFirstCallers) {
    FakeMidi midi;
    test_support::LogCapture logs;
    std::vector<std::thread> openers;
    midi.layer.add_destination("Bus");
    for (int i = 0; i < 4; ++i) {
        openers.emplace_back([&] { EXPECT_TRUE(MidiPortSink::open_by_name(midi.system, "Bus")); });
    }
    for (auto& opener : openers)
        opener.join();
    EXPECT_EQ(midi.watcher.threads_started(), 1);
    EXPECT_NE(logs.all_text().find("debug bv_gateway_runtime::midi::setup_watch: CoreMIDI setup watcher up — "
                                   "device list tracks hotplug"),
              std::string::npos)
        << logs.all_text();
}

TEST(SetupWatcher, ReportsAWatcherThatCannotStartOrIsLateAndGoesOn) {
    // The lines name the platform the layer speaks to, with its kind of status.
    const struct {
        bv_gateway_runtime::midi::port_layer::PlatformNames names;
        const char* failed;
        const char* unavailable;
    } platforms[] = {
        {{"CoreMIDI", "OSStatus"}, "CoreMIDI setup watcher client create failed (OSStatus -50)",
         "CoreMIDI setup watcher unavailable"},
        {{"JACK", "JACK status"}, "JACK setup watcher client create failed (JACK status -50)",
         "JACK setup watcher unavailable"},
        {{"ALSA sequencer", "status"}, "ALSA sequencer setup watcher client create failed (status -50)",
         "ALSA sequencer setup watcher unavailable"},
    };
    for (const auto& platform : platforms) {
        bv_gateway_runtime::midi::port_layer::FakePortLayer layer(platform.names);
        bv_gateway_runtime::midi::setup_watch::SetupWatcher watcher(layer, std::chrono::seconds(5));
        test_support::LogCapture logs;
        // Must precede init(), which is where the watcher asks the layer for its client.
        layer.fail_clients(-50);
        watcher.init();
        const auto text = logs.all_text();
        EXPECT_NE(text.find(std::string("warning bv_gateway_runtime::midi::setup_watch: ") + platform.failed),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(std::string(platform.unavailable) +
                            " — the MIDI device list may be stale; restart the bridge after changing hardware"),
                  std::string::npos)
            << text;
        // Fixed wording left over from one platform would mislead users of the others, so the name
        // may appear for CoreMIDI alone.
        if (std::string(platform.names.platform) != "CoreMIDI") {
            EXPECT_EQ(text.find("CoreMIDI"), std::string::npos) << text;
        }
    }
    {
        // The watcher keeps its layer for as long as it runs.
        static auto* layer = new bv_gateway_runtime::midi::port_layer::FakePortLayer();
        // Neither object is ever deleted, so a watcher thread that is still running when the test
        // ends does not use freed memory.
        static auto* watcher =
            new bv_gateway_runtime::midi::setup_watch::SetupWatcher(*layer, std::chrono::milliseconds(50));
        bv_gateway_runtime::midi::MidiSystem system{*layer, *watcher};
        test_support::LogCapture logs;
        // Client creation now hangs instead of failing, so init() gives up after its 50 ms and
        // reports the watcher as unavailable while the thread is still waiting.
        layer->hold_clients();
        watcher->init();
        EXPECT_NE(logs.all_text().find("CoreMIDI setup watcher unavailable"), std::string::npos)
            << logs.all_text();
        // Lets the delayed client complete. Opening a port must work from here on, and the count
        // of one shows that the late thread was kept and no second one was started.
        layer->release_clients();
        layer->add_destination("Late");
        auto sink = MidiPortSink::open_by_name(system, "Late");
        EXPECT_TRUE(sink);
        EXPECT_EQ(watcher->threads_started(), 1);
    }
}

}  // namespace
