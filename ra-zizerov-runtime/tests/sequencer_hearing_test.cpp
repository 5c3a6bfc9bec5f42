// What an ALSA sequencer input tells its receiver: dates from the sequencer's
// stamps, and how far it vouches while its receive thread waits or is held up.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "midi/sequencer_hearing.hpp"

namespace bv_gateway_runtime::midi::port_layer {
namespace {

using namespace std::chrono_literals;

// Each message: how long after the one before by the sequencer's stamps it
// was handed over, and when; the date it should get.
struct Delivery {
    double since_last_s;
    double now_ms;
    double dated_ms;
};

TEST(SequencerClock, DatesMessagesByTheSequencersStamps) {
    struct Case {
        const char* what;
        std::vector<Delivery> deliveries;
    };
    const std::vector<Case> cases = {
        {"handed over at once", {{0.0, 1000.0, 1000.0}, {0.010, 1010.0, 1010.0}, {0.010, 1020.0, 1020.0}}},
        // The thread held up 300 ms: three pieces queued, handed over together.
        {"held up, then together",
         {{0.0, 1000.0, 1000.0},
          {0.010, 1010.0, 1010.0},
          {0.010, 1320.0, 1020.0},
          {0.010, 1320.0, 1030.0},
          {0.010, 1320.0, 1040.0},
          {0.010, 1050.0 + 0.5, 1050.0}}},
        // The first message came late: the next one on time shows by how much.
        {"the first came late", {{0.0, 1040.0, 1040.0}, {0.010, 1020.0, 1020.0}, {0.010, 1030.0, 1030.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SequencerClock clock;
        for (std::size_t i = 0; i < c.deliveries.size(); ++i) {
            const auto& d = c.deliveries[i];
            EXPECT_NEAR(clock.date(d.since_last_s, d.now_ms), d.dated_ms, 1e-6) << "message " << i;
        }
    }
}

// The receiver's clock runs 1 ms a second faster than the sequencer's: the
// dates follow it within a window or two, instead of falling behind by a
// millisecond a second.
TEST(SequencerClock, FollowsAClockThatDrifts) {
    SequencerClock clock;
    double stamp_s = 0.0;
    double worst_late_ms = 0.0;
    for (int i = 0; i < 60'000; ++i) {  // 10 minutes at one message in 10 ms
        const double since = i == 0 ? 0.0 : 0.010;
        stamp_s += since;
        const double now = 1000.0 + stamp_s * 1001.0 + (i % 50 == 7 ? 40.0 : 0.0);  // some come late
        const double dated = clock.date(since, now);
        if (i > 2 * 1000) worst_late_ms = std::max(worst_late_ms, (1000.0 + stamp_s * 1001.0) - dated);
    }
    EXPECT_LT(worst_late_ms, 2.0 * SequencerClock::kWindowMs / 1000.0 + 0.5);
}

// Threads of this process as the kernel sees them.
TEST(ReceiveThreadState, TellsAThreadWaitingInPollFromOneHeldUpOrElsewhere) {
    std::array<int, 2> pipe_fds{};
    ASSERT_EQ(::pipe(pipe_fds.data()), 0);
    std::atomic<pid_t> polling{0};
    std::thread poller([&] {
        polling.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        pollfd fd{pipe_fds[0], POLLIN, 0};
        (void)::poll(&fd, 1, -1);
    });
    std::mutex mutex;
    std::condition_variable wake;
    bool woken = false;
    std::atomic<pid_t> sleeping{0};
    std::thread sleeper([&] {
        sleeping.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return woken; });
    });
    std::atomic<bool> done{false};
    std::atomic<pid_t> spinning{0};
    std::thread spinner([&] {
        spinning.store(static_cast<pid_t>(::syscall(SYS_gettid)));
        while (!done.load()) {
        }
    });

    // Each settles into its state soon; a loaded machine may take a while.
    auto eventually = [](const std::atomic<pid_t>& thread, ReceiveThreadState wanted) {
        for (int i = 0; i < 500; ++i) {
            if (thread.load() != 0 && receive_thread_state(thread.load()) == wanted) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(eventually(polling, ReceiveThreadState::Waiting));
    EXPECT_TRUE(eventually(sleeping, ReceiveThreadState::Busy)) << "asleep, but not in poll()";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(receive_thread_state(sleeping.load()), ReceiveThreadState::Busy) << "asleep, but not in poll()";
    EXPECT_TRUE(eventually(spinning, ReceiveThreadState::Busy));

    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    poller.join();
    EXPECT_TRUE(eventually(polling, ReceiveThreadState::Unreadable)) << "a thread that has ended";
    {
        const std::lock_guard lock(mutex);
        woken = true;
    }
    wake.notify_one();
    sleeper.join();
    done.store(true);
    spinner.join();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// What the hearing passed on, in order.
struct Recorder final : InputReceiver {
    struct Event {
        std::string kind;
        double a = 0.0;
        double b = 0.0;
    };
    [[nodiscard]] std::optional<double> now_ms() const override { return now; }
    void message(std::span<const std::uint8_t>, double at_ms) override {
        events.push_back({"message", at_ms});
    }
    void heard(double through_ms, double looked_ms) override {
        events.push_back({"heard", through_ms, looked_ms});
    }
    void unheard(double from_ms, double to_ms) override { events.push_back({"unheard", from_ms, to_ms}); }
    void unvouched() override { events.push_back({"unvouched"}); }

    double now = 1000.0;
    std::vector<Event> events;
};

std::string text(const std::vector<Recorder::Event>& events) {
    std::string out;
    for (const auto& e : events)
        out += e.kind + " " + std::to_string(e.a) + " " + std::to_string(e.b) + "\n";
    return out;
}

TEST(SequencerHearing, VouchesToItsLooksOnlyWhileTheReceiveThreadWaits) {
    auto recorder = std::make_shared<Recorder>();
    auto state = ReceiveThreadState::Waiting;
    SequencerHearing hearing(recorder, [&state](pid_t) { return state; });
    const std::array<std::uint8_t, 2> piece{0xF1, 0x00};

    // Before the first message nothing has been handed over.
    recorder->now = 990.0;
    hearing.look();
    recorder->now = 1000.0;
    hearing.message(0.0, piece);  // the first, not yet known to vouch
    recorder->now = 1050.0;
    hearing.look();
    recorder->now = 1060.0;
    hearing.message(0.060, piece);
    // Held up: three pieces wait in the queue while the thread does not run.
    state = ReceiveThreadState::Busy;
    recorder->now = 1400.0;
    hearing.look();
    hearing.message(0.010, piece);
    hearing.message(0.010, piece);
    hearing.message(0.010, piece);
    state = ReceiveThreadState::Waiting;
    recorder->now = 1450.0;
    hearing.look();
    // The thread ended (its port failed): nothing more comes, the silence is real.
    state = ReceiveThreadState::Unreadable;
    recorder->now = 1500.0;
    hearing.look();

    const std::vector<std::pair<std::string, double>> expected = {
        {"heard", 990.0},    {"message", 1000.0}, {"heard", 1050.0}, {"message", 1060.0}, {"heard", 1060.0},
        {"message", 1070.0}, {"heard", 1070.0}, {"message", 1080.0}, {"heard", 1080.0},
        {"message", 1090.0}, {"heard", 1090.0}, {"heard", 1450.0},   {"heard", 1500.0},
    };
    ASSERT_EQ(recorder->events.size(), expected.size()) << text(recorder->events);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(recorder->events[i].kind, expected[i].first) << i << "\n" << text(recorder->events);
        EXPECT_NEAR(recorder->events[i].a, expected[i].second, 1e-6) << i << "\n" << text(recorder->events);
    }
}

// Where the thread's state cannot be read, the input vouches for nothing
// once it knows: what it vouched for before its first message no longer
// holds, and the judge takes what arrives as handed over at once.
TEST(SequencerHearing, VouchesForNothingWhereTheThreadCannotBeRead) {
    auto recorder = std::make_shared<Recorder>();
    SequencerHearing hearing(recorder, [](pid_t) { return ReceiveThreadState::Unreadable; });
    const std::array<std::uint8_t, 2> piece{0xF1, 0x00};
    hearing.look();
    hearing.message(0.0, piece);
    hearing.look();
    recorder->now = 1010.0;
    hearing.message(0.010, piece);
    hearing.look();
    const std::vector<std::string> expected = {"heard", "message", "unvouched", "message"};
    ASSERT_EQ(recorder->events.size(), expected.size()) << text(recorder->events);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(recorder->events[i].kind, expected[i]) << i << "\n" << text(recorder->events);
}

}  // namespace
}  // namespace bv_gateway_runtime::midi::port_layer
