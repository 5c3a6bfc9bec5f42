/*
 * Turns a BenchShow into the JSON text of one start message, converting its times from seconds to
 * whole milliseconds. The anchor ties the cue position to a moment on the reference clock, and the
 * segment end is then given as a position on that same timeline.
 */
#include "commands/bench_show.hpp"

#include <nlohmann/json.hpp>

#include "common/saturating.hpp"

namespace bv_gateway::commands {

std::string bench_show_start(const BenchShow& show) {
    nlohmann::ordered_json message;
    message["type"] = "output_timeline_start";
    message["schema"] = 1;
    message["display_id"] = show.display_id;
    message["output_seq"] = 1;
    message["output"] = {{"output_id", show.output_id},
                         {"kind", show.kind},
                         {"frame_rate", show.frame_rate},
                         {"output_class", "general"}};
    // With now_ms 1,000,000 and start_in_s 5, the timeline reads 3,600,000 at reference time
    // 1,005,000.
    message["anchor"] = {{"timeline_id", show.timeline_id},
                         {"timeline_kind", "show_relative"},
                         {"brenovalt_reference_time_ms",
                          common::saturating_cast<std::int64_t>(show.now_ms + show.start_in_s * 1000.0)},
                         {"timeline_position_ms", kBenchCueMs},
                         {"timeline_rate", 1.0},
                         {"state", "playing"}};
    // The end is a timeline position, not a length, so the cue is added: a 10 s show ends at
    // 3,610,000. The saturating add keeps a huge duration from overflowing.
    message["segment"] = {{"ends_at_timeline_ms",
                           common::saturating_add(
                               kBenchCueMs, common::saturating_cast<std::int64_t>(show.duration_s * 1000.0))},
                          {"exit_behavior", "stop"}};
    message["preroll_ms"] = common::saturating_cast<std::uint64_t>(show.preroll_s * 1000.0);
    return message.dump();
}

}  // namespace bv_gateway::commands
