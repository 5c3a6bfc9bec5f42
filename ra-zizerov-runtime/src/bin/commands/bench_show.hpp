#pragma once

#include <cstdint>
#include <string>

namespace bv_gateway::commands {

// The cue of the bench shows (demo and loopback): 01:00:00:00.
inline constexpr std::int64_t kBenchCueMs = 3600000;

// One MTC or LTC leg playing the bench show: its cue falls start_in_s after
// `now_ms`, it rolls for duration_s and pre-rolls for preroll_s.
struct BenchShow {
    std::string display_id;
    std::string output_id;
    std::string kind;  // "mtc" or "ltc"
    std::string timeline_id;
    std::string frame_rate;
    double now_ms = 0.0;
    double start_in_s = 0.0;
    double duration_s = 0.0;
    double preroll_s = 0.0;
};

// The "output_timeline_start" message that starts the show.
std::string bench_show_start(const BenchShow& show);

}  // namespace bv_gateway::commands
