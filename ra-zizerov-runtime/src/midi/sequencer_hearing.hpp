#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include "bv_gateway_runtime/midi/port_layer.hpp"

// What an ALSA sequencer input (through RtMidi) tells its receiver. The
// sequencer stamps every event when it reaches our port, and RtMidi's receive
// thread hands each message over with the time since the one before by those
// stamps; that thread waits in poll() while the port's queue is empty.
namespace bv_gateway_runtime::midi::port_layer {

// Turns the sequencer's time between messages into dates on the receiver's
// clock: the sequencer's time since the first message plus the least lateness
// seen lately, the lateness of a message being how long after its stamp the
// receive thread handed it over. A message held up in the port's queue is so
// dated when it reached the port, not when the thread came to it; the window
// keeps the dates true while the two clocks drift apart.
class SequencerClock {
public:
    // The lateness is the least over the last one to two windows.
    static constexpr double kWindowMs = 5000.0;

    // The date of a message handed over at `now_ms`, `since_last_s` after the
    // message before by the sequencer's stamps (0 for the first).
    double date(double since_last_s, double now_ms);

private:
    bool started_ = false;
    double stamp_ms_ = 0.0;  // the sequencer's time since the first message
    double window_began_ms_ = 0.0;
    double least_lateness_ = 0.0;         // in the window under way
    double least_lateness_before_ = 0.0;  // in the window before it
};

// What the kernel says a thread of this process is doing.
enum class ReceiveThreadState : std::uint8_t {
    Waiting,     // asleep in poll(): everything queued for it has been handed over
    Busy,        // anything else: running, ready to run, or asleep elsewhere
    Unreadable,  // no such thread, or no way to tell
};
ReceiveThreadState receive_thread_state(pid_t thread);

// The hearing of one sequencer input: dates its messages by the sequencer's
// stamps and vouches for how far it has heard its source. A message vouches
// for everything before its own date (the sequencer keeps a source's order);
// a look from another thread, while the receive thread waits in poll() with
// nothing queued, vouches up to the look. While the thread is held up nothing
// is vouched for past the last message it handed over, so the judge of the
// source's silence waits for it. Where the thread's state cannot be read, the
// input vouches for nothing and the judge takes what arrives as handed over
// at once.
class SequencerHearing {
public:
    using ThreadProbe = std::function<ReceiveThreadState(pid_t)>;

    explicit SequencerHearing(ReceiveFn receive, ThreadProbe probe = receive_thread_state);

    // On the receive thread: one complete message, `since_last_s` after the
    // one before by the sequencer's stamps.
    void message(double since_last_s, std::span<const std::uint8_t> bytes);
    // From another thread, now and then: vouches up to now while the receive
    // thread waits with nothing queued (or has ended).
    void look();

private:
    enum class Vouching : std::uint8_t { NotYet, Yes, Never };

    ReceiveFn receive_;
    ThreadProbe probe_;
    SequencerClock clock_;  // the receive thread's
    // The receive thread, known from its first message; 0 before.
    std::atomic<pid_t> thread_{0};
    std::atomic<Vouching> vouching_{Vouching::NotYet};
};

}  // namespace bv_gateway_runtime::midi::port_layer
