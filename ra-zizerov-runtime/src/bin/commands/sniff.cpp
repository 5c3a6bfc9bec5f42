/*
 * Listens on every MIDI input for a set time and prints what arrived on each. Every port gets its
 * own channel and listener thread, which collect into one locked table, and an optional test
 * stream can be sent out meanwhile. Once the time is up the stream is stopped first, then the
 * inputs are closed and the listeners joined, and only then is the table read.
 */
#include "commands/sniff.hpp"

#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "commands/sniff_threads.hpp"
#include "common/log.hpp"
#include "common/number_text.hpp"

namespace bv_gateway::commands {
namespace {

namespace midi = bv_gateway_runtime::midi;
constexpr const char* kTarget = "bv_gateway";

// The inputs open and their listener threads; closing ends the channels,
// which ends the threads, which are then joined.
struct Listening {
    std::vector<std::unique_ptr<midi::MidiPortSource>> inputs;
    std::vector<std::thread> listeners;

    // A second call finds both lists empty, so sniff() can close early and the destructor can
    // still run afterwards.
    void close() {
        inputs.clear();
        for (auto& listener : listeners)
            listener.join();
        listeners.clear();
    }
    ~Listening() { close(); }
};

// Two upper-case digits per byte, separated by spaces: 0xF1 and 0x25 become "F1 25".
std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    return fmt::format("{:02X}", fmt::join(bytes, " "));
}

}  // namespace

common::Status sniff(const std::optional<std::string>& emit, double seconds) {
    // The sleep must be a real duration: finite, not negative, below 2^64 s.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= 18446744073709551616.0) {
        return common::Error(
            fmt::format("invalid listen time {}: it must be a finite, non-negative number of seconds",
                        common::number_text::compact(seconds)));
    }
    auto clock = std::make_shared<bv_gateway_runtime::ManualClock>(0.0);
    SniffStats stats("sniff stats");
    auto names = midi::list_inputs();
    if (!names) return std::move(names).error();
    // One origin for all listeners, so that the gap times of different ports can be compared.
    const auto start = std::chrono::steady_clock::now();

    // Declared after stats, hence destroyed before it: on an early return the listeners, which
    // hold a reference to stats, are joined while it still exists.
    Listening listening;
    for (const auto& name : *names) {
        auto [sender, receiver] = midi::MidiInChannel::make(8192);
        auto input = midi::MidiPortSource::open_by_name(name, clock, std::move(sender));
        // One port that fails to open ends the whole command, and the inputs opened so far are
        // closed by the destructor of Listening.
        if (!input) return std::move(input).error();
        common::log::info(kTarget, "listening: {}", (*input)->name());
        listening.inputs.push_back(std::move(*input));
        try {
            listening.listeners.emplace_back([receiver = std::move(receiver), &stats, name, start]() mutable {
                sniff_listener(std::move(receiver), stats, name, start);
            });
        } catch (const std::system_error& error) {
            return common::Error(fmt::format("could not start a listener thread: {}", error.what()));
        }
    }

    std::atomic<bool> stop{false};
    // No return lies between a successful start of this thread and its join, which matters because
    // it has no guard of its own and refers to the local stop flag.
    std::thread test_stream;
    if (emit) {
        auto sink = midi::MidiPortSink::open_by_name(*emit);
        if (!sink) return std::move(sink).error();
        common::log::info(kTarget, "emitting test QF stream on: {}", (*sink)->name());
        try {
            test_stream = std::thread(
                [sink = std::move(*sink), &stop]() mutable { sniff_test_stream(std::move(sink), stop); });
        } catch (const std::system_error& error) {
            return common::Error(fmt::format("could not start the test stream: {}", error.what()));
        }
    }

    // Slept in slices: a sleep_for of up to 2^64 s would overflow the clock's nanoseconds.
    double remaining = seconds;
    // A time of 9000 s is slept as 3600, 3600 and 1800 s; zero skips the loop and goes straight to
    // the results.
    while (remaining > 0.0) {
        const double slice = std::min(remaining, 3600.0);
        std::this_thread::sleep_for(std::chrono::duration<double>(slice));
        remaining -= slice;
    }
    stop.store(true, std::memory_order_relaxed);
    // The stream ends while the inputs are still open, so its last messages can still be heard.
    if (test_stream.joinable()) test_stream.join();
    listening.close();

    auto table = stats.lock();
    for (const auto& name : *names) {
        const auto found = table->find(name);
        // A port without an entry in the table is still listed, as silent.
        if (found == table->end()) {
            common::log::info(kTarget, "{}: silent", name);
            continue;
        }
        const auto& entry = found->second;
        common::log::info(kTarget, "{}: {} messages, {} bytes, {} gaps > 60 ms", name, entry.message_count,
                          entry.byte_count, entry.gaps.size());
        for (const auto& message : entry.first_messages)
            common::log::info(kTarget, "  [{}]", hex_bytes(message));
        for (const auto& [at_s, gap_ms] : entry.gaps) {
            common::log::info(kTarget, "  +{} s  gap {} ms",
                              common::number_text::fixed(at_s, 2, common::number_text::Sign::NegativeOnly, 8),
                              common::number_text::fixed(gap_ms, 0));
        }
    }
    return common::ok();
}

}  // namespace bv_gateway::commands
