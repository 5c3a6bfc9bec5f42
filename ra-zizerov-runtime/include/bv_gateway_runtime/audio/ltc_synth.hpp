#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brenovalt_ltc/ltc_timecode.hpp"
#include "brenovalt_mtc/timecode.hpp"
#include "bv_gateway_core/engine/leg_position.hpp"
#include "bv_gateway_core/engine/output_engine.hpp"
#include "bv_gateway_runtime/audio/realtime_context.hpp"
#include "bv_gateway_runtime/audio/stream_layer.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "bv_gateway_runtime/engines.hpp"
#include "common/labelled_mutex.hpp"

namespace bv_gateway_runtime::audio {

// The per-rate settings of a rolling output, made from the environment.
struct LtcSetup {
    brenovalt_mtc::FrameRate rate = brenovalt_mtc::FrameRate::Fps30;
    float sample_rate = 48000.0f;
    float amplitude = 0.0f;
    float tau_us = 0.0f;
    std::uint32_t user_bits = 0;
    brenovalt_ltc::LtcFrameRate ltc_rate = brenovalt_ltc::LtcFrameRate::Fps30;
    bool shaping = false;
    bool colour_frame = false;
};

struct LtcSynthOptions {
    std::uint16_t channels = 1;
    double sample_rate = 48000.0;
    std::int64_t max_trim = 2;
    bool differential = false;
    std::optional<std::string> leg;  // the followed leg's output id; none: the first LTC leg
};

// The render side of an LTC output: paces LTC frames against the output
// engine's leg, one frame at a time, and writes them as biphase-mark audio.
// Owned by its stream's render callback. Never allocates after construction,
// never logs directly (lines go through the context's queue); it blocks only
// on the engine lock, once per frame for the position and once for the report.
template <class T>
class LtcSynth {
public:
    LtcSynth(LtcSynthOptions options, SharedEngine engine, std::shared_ptr<const RefClock> clock,
             std::shared_ptr<RealtimeContext> context);

    // Fills the whole interleaved buffer.
    void fill(std::span<T> buffer, const StreamTiming& timing);

    // For tests: the expected next frame index, the frame being played.
    [[nodiscard]] std::optional<std::int64_t> anchor() const noexcept { return anchor_; }
    [[nodiscard]] std::span<const T> frame() const noexcept { return frame_; }
    [[nodiscard]] const std::optional<LtcSetup>& setup() const noexcept { return setup_; }

private:
    void write_silence(std::span<T> buffer, std::size_t from_frame, std::size_t count);
    void copy_out(std::span<T> buffer, std::size_t at_frame, std::size_t count);
    std::optional<bv_gateway_core::LegPosition> ask_position(double t);
    void report(const brenovalt_mtc::Timecode& timecode, double position_ms);
    void make_setup(brenovalt_mtc::FrameRate rate);
    void realign(const bv_gateway_core::LegPosition& p, double frame_ms, bool warn);
    void forget_anchor();
    // Renders frame c; false when c has no valid timecode.
    bool render(std::int64_t c, const bv_gateway_core::LegPosition& p, double frame_ms);

    std::optional<std::int64_t> anchor_;
    bool prev_looping_ = false;
    double prev_loops_ = 0.0;
    std::vector<T> frame_;  // capacity reserved once: the longest trimmed frame
    std::optional<LtcSetup> setup_;
    std::size_t read_idx_ = 0;
    std::uint64_t pending_silence_ = 0;
    bool last_high_ = false;
    LtcSynthOptions options_;
    SharedEngine engine_;
    std::shared_ptr<const RefClock> clock_;
    std::shared_ptr<RealtimeContext> context_;
    std::vector<float> levels_;  // scratch of one frame's levels, reserved like frame_
};

extern template class LtcSynth<float>;
extern template class LtcSynth<std::int16_t>;

// An output stream on the device with a fresh LtcSynth as its render
// callback; errors "LTC output stream: {}". Reads BV_LTC_MAX_TRIM.
template <class T>
[[nodiscard]] common::Result<std::unique_ptr<AudioStream>> build_ltc_output(
    AudioHost& host, AudioDevice device, const StreamConfig& config, SharedEngine engine,
    std::shared_ptr<const RefClock> clock, bool differential, std::optional<std::string> leg,
    std::shared_ptr<RealtimeContext> context);

}  // namespace bv_gateway_runtime::audio
