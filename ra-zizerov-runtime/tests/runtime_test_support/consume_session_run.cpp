/*
 * Runs a consume session on its own thread and feeds it MIDI messages stamped by the session's
 * clock. Both constructors end in start(), which builds the engine and then the thread that blocks
 * until the session returns. MtcFeeder adds a second thread that paces quarter frames through
 * send(), so a feeder must be gone before the run it refers to. Stopping sets a shared flag and
 * then joins.
 */
#include "runtime_test_support/consume_session_run.hpp"

#include "brenovalt_mtc/qf.hpp"
#include "bv_gateway_runtime/consume/source_uplink.hpp"

namespace test_support {

using bv_gateway_runtime::midi::MidiIn;
using bv_gateway_runtime::midi::MidiInChannel;

ConsumeSessionRun::ConsumeSessionRun(bv_gateway_runtime::consume::ConsumeConfig config,
                                     std::shared_ptr<TestClock> clock)
    : clock_(std::move(clock)) {
    auto [sender, receiver] = MidiInChannel::make(4096);
    sender_.emplace(std::move(sender));
    start(std::move(config), bv_gateway_runtime::consume::ObsSource::midi(std::move(receiver)), Input::Mtc);
}

ConsumeSessionRun::ConsumeSessionRun(bv_gateway_runtime::consume::ConsumeConfig config,
                                     std::shared_ptr<bv_gateway_runtime::RefClock> clock,
                                     bv_gateway_runtime::consume::ObsSource source, Input input)
    : clock_(std::move(clock)) {
    start(std::move(config), std::move(source), input);
}

void ConsumeSessionRun::start(bv_gateway_runtime::consume::ConsumeConfig config,
                              bv_gateway_runtime::consume::ObsSource source, Input input) {
    // The engine has to exist before the thread below reads it, and the session rate has to be
    // read before config is moved away.
    engine_ = std::make_shared<common::LabelledMutex<bv_gateway_core::InputEngine>>(
        "engine lock", input == Input::Ltc ? bv_gateway_core::InputEngine::for_ltc(config.session_rate)
                                           : bv_gateway_core::InputEngine::for_mtc(config.session_rate));
    session_thread_ = std::thread([this, config = std::move(config), source = std::move(source)]() mutable {
        executor_.block_on(bv_gateway_runtime::consume::run_consume(std::move(config), engine_, clock_, stop_,
                                                                    std::move(source)));
        // Reached only after the session has returned. stop() waits on this promise because
        // std::thread has no join with a time limit.
        returned_.set_value();
    });
}

ConsumeSessionRun::~ConsumeSessionRun() {
    stop();
}

bool ConsumeSessionRun::stop() {
    // A repeated call, such as the destructor's after a test's own stop(), returns true at once,
    // even if the first call gave false.
    if (joined_) return true;
    stop_->store(true);
    const bool returned = returned_future_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    session_thread_.join();  // a session that never returns is caught by the test's time limit
    joined_ = true;
    return returned;
}

std::optional<double> ConsumeSessionRun::send(std::vector<std::uint8_t> bytes) {
    const auto now = clock_->now_ref_ms();
    std::lock_guard lock(sender_mutex_);
    if (!sender_ || !now) return std::nullopt;
    // The result of try_send is dropped, so the stamp returned does not prove that the channel
    // took the message.
    sender_->try_send(MidiIn{std::move(bytes), *now});
    return now;
}

void ConsumeSessionRun::close_input() {
    // The lock keeps the sender from being destroyed while another thread is inside send().
    std::lock_guard lock(sender_mutex_);
    sender_.reset();
}

MtcFeeder::MtcFeeder(ConsumeSessionRun& run, brenovalt_mtc::Timecode start) : run_(run) {
    thread_ = std::thread([this, start] {
        brenovalt_mtc::QfEncoder encoder{start, 0};
        // A quarter of a frame in whole microseconds: 25 frames a second give 250,000 / 25 =
        // 10,000.
        const auto quarter = std::chrono::microseconds(
            static_cast<std::int64_t>(250'000.0 / brenovalt_mtc::real_fps(start.rate)));
        auto next = std::chrono::steady_clock::now();
        while (!halted_.load()) {
            const bool piece0 = encoder.next_piece == 0;
            if (piece0) {
                std::lock_guard lock(mutex_);
                // A jump is taken only before piece 0, so no cycle mixes pieces of two timecodes.
                // The exchange clears it, so it applies once; of several jumps set before that
                // point, the last wins.
                if (jump_) encoder.current = *std::exchange(jump_, std::nullopt);
            }
            // The cycle is noted with the stamp its piece 0 was sent with: a
            // second reading of the clock could be late by however long this
            // thread was held up in between.
            const auto timecode = encoder.current;
            const auto stamp = run_.send({0xF1, encoder.next()});
            if (piece0) {
                std::lock_guard lock(mutex_);
                cycles_.push_back({stamp.value_or(0.0), timecode});
            }
            // Counted from the planned instant and not from now, so delays do not add up. After a
            // hold-up the overdue pieces go out back to back until the schedule is met again.
            next += quarter;
            std::this_thread::sleep_until(next);
        }
    });
}

MtcFeeder::~MtcFeeder() {
    halt();
}

void MtcFeeder::halt() {
    // The thread looks at the flag once per piece, so the join also waits out the current sleep.
    halted_.store(true);
    if (thread_.joinable()) thread_.join();
}

void MtcFeeder::jump_to(brenovalt_mtc::Timecode timecode) {
    std::lock_guard lock(mutex_);
    jump_ = timecode;
}

std::vector<MtcFeeder::Cycle> MtcFeeder::cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
}

}  // namespace test_support
