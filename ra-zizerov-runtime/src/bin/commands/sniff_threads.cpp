/*
 * Thread bodies for a MIDI sniff: one drains an input's channel into a shared table, the other
 * feeds an output with running timecode. The listener ends when its channel ends, the sender when
 * its flag is set.
 */
#include "commands/sniff_threads.hpp"

#include <thread>

#include "brenovalt_mtc/qf.hpp"

namespace bv_gateway::commands {

void sniff_listener(bv_gateway_runtime::midi::MidiInChannel::Receiver receiver, SniffStats& stats,
                    const std::string& name, std::chrono::steady_clock::time_point start,
                    const MonotonicNow& now) {
    std::optional<std::chrono::steady_clock::time_point> previous;
    while (auto message = receiver.receive()) {
        const auto arrival = now();
        {
            // Held for one table update and released before the next blocking receive, so an idle
            // listener never keeps others from the table.
            auto table = stats.lock();
            auto& entry = (*table)[name];
            ++entry.message_count;
            entry.byte_count += message->bytes.size();
            if (entry.first_messages.size() < PortStats::kKeptMessages)
                entry.first_messages.push_back(message->bytes);
            if (previous) {
                const double gap_ms = std::chrono::duration<double, std::milli>(arrival - *previous).count();
                // Arrivals at 1.000 s and 1.075 s after the start store (1.075, 75); a gap of
                // exactly 60 ms is not kept.
                if (gap_ms > PortStats::kGapMs && entry.gaps.size() < PortStats::kKeptGaps) {
                    entry.gaps.emplace_back(std::chrono::duration<double>(arrival - start).count(), gap_ms);
                }
            }
        }
        previous = arrival;
    }
}

void sniff_test_stream(std::unique_ptr<bv_gateway_runtime::midi::MidiSink> sink,
                       const std::atomic<bool>& stop) {
    brenovalt_mtc::QfEncoder encoder{brenovalt_mtc::Timecode{brenovalt_mtc::FrameRate::Fps25, 1, 0, 0, 0}, 0};
    while (!stop.load(std::memory_order_relaxed)) {
        const std::uint8_t message[2] = {0xF1, encoder.next()};
        (void)sink->send(message);
        // 25 frames of four quarter frames make 100 messages a second, hence 10 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace bv_gateway::commands
