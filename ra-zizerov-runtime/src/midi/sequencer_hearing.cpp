#include "sequencer_hearing.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "platform_layers.hpp"

namespace bv_gateway_runtime::midi::port_layer {
namespace {

// The start of a file under /proc/self/task/<thread>/; none when it cannot be read.
std::optional<std::string_view> read_task_file(pid_t thread, const char* name, std::span<char> buffer) {
    std::array<char, 64> path{};
    std::snprintf(path.data(), path.size(), "/proc/self/task/%d/%s", static_cast<int>(thread), name);
    const int fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const auto got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    if (got <= 0) return std::nullopt;
    return std::string_view(buffer.data(), static_cast<std::size_t>(got));
}

bool is_poll(long call) {
#if defined(SYS_poll)
    if (call == SYS_poll) return true;
#endif
#if defined(SYS_ppoll)
    if (call == SYS_ppoll) return true;
#endif
    return false;
}

}  // namespace

double SequencerClock::date(double since_last_s, double now_ms) {
    if (!started_) {
        started_ = true;
        stamp_ms_ = 0.0;
        window_began_ms_ = now_ms;
        least_lateness_ = least_lateness_before_ = now_ms;
        return now_ms;
    }
    stamp_ms_ += std::max(0.0, since_last_s) * 1000.0;
    if (now_ms - window_began_ms_ >= kWindowMs) {
        least_lateness_before_ = least_lateness_;
        least_lateness_ = now_ms - stamp_ms_;
        window_began_ms_ = now_ms;
    }
    least_lateness_ = std::min(least_lateness_, now_ms - stamp_ms_);
    // Never past now: the lateness of this message is among those seen.
    return stamp_ms_ + std::min(least_lateness_, least_lateness_before_);
}

ReceiveThreadState receive_thread_state(pid_t thread) {
#if defined(__linux__)
    // The call first: a thread seen asleep afterwards, and in poll() before,
    // went to sleep there with nothing queued.
    std::array<char, 256> buffer{};
    const auto call_text = read_task_file(thread, "syscall", buffer);
    if (!call_text) return ReceiveThreadState::Unreadable;
    long call = -1;
    const bool in_call =
        std::from_chars(call_text->data(), call_text->data() + call_text->size(), call).ec == std::errc{};
    std::array<char, 512> stat_buffer{};
    const auto stat = read_task_file(thread, "stat", stat_buffer);
    if (!stat) return ReceiveThreadState::Unreadable;
    // "<id> (<name>) <state> ...": the name may hold spaces and parentheses.
    const auto name_end = stat->rfind(')');
    if (name_end == std::string_view::npos || name_end + 2 >= stat->size())
        return ReceiveThreadState::Unreadable;
    const char state = (*stat)[name_end + 2];
    return in_call && is_poll(call) && state == 'S' ? ReceiveThreadState::Waiting : ReceiveThreadState::Busy;
#else
    (void)thread;
    return ReceiveThreadState::Unreadable;
#endif
}

SequencerHearing::SequencerHearing(ReceiveFn receive, ThreadProbe probe)
    : receive_(std::move(receive)), probe_(std::move(probe)) {}

void SequencerHearing::message(double since_last_s, std::span<const std::uint8_t> bytes) {
    auto& receiver = *receive_;
    const auto now = receiver.now_ms();
    if (!now) return;
#if defined(__linux__)
    if (thread_.load(std::memory_order_relaxed) == 0)
        thread_.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
#endif
    const double at = clock_.date(since_last_s, *now);
    receiver.message(bytes, at);
    if (vouching_.load(std::memory_order_acquire) == Vouching::Yes) receiver.heard(at, *now);
}

void SequencerHearing::look() {
    const pid_t thread = thread_.load(std::memory_order_relaxed);
    auto& receiver = *receive_;
    const auto now = receiver.now_ms();
    if (!now) return;
    // Before its first message the port has handed nothing over, and what
    // it hands over first is dated when it comes, after this look.
    if (thread == 0) {
        if (vouching_.load(std::memory_order_relaxed) == Vouching::NotYet) receiver.heard(*now, *now);
        return;
    }
    const auto state = probe_(thread);
    auto vouching = vouching_.load(std::memory_order_relaxed);
    if (vouching == Vouching::NotYet) {
        vouching = state == ReceiveThreadState::Unreadable ? Vouching::Never : Vouching::Yes;
        vouching_.store(vouching, std::memory_order_release);
        if (vouching == Vouching::Never) receiver.unvouched();
        if (vouching == Vouching::Never)
            common::log::debug(kNativeTarget,
                               "the state of the MIDI input's receive thread cannot be read: what it hands "
                               "over is taken as heard when it arrives");
    }
    if (vouching != Vouching::Yes) return;
    // A thread that has ended hands nothing over any more: the source is not heard.
    if (state != ReceiveThreadState::Busy) receiver.heard(*now, *now);
}

}  // namespace bv_gateway_runtime::midi::port_layer
