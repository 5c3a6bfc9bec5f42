#pragma once

// Shared by the audio tests: a clock the test sets, libltc's decoder over
// rendered audio, and an output engine rolling one LTC leg.

#include <ltc.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "bv_gateway_core/engine.hpp"
#include "bv_gateway_runtime/audio/ltc_synth.hpp"
#include "bv_gateway_runtime/clock/ref_clock.hpp"
#include "engine_fixtures.hpp"

namespace audio_test {

// A reference clock that reads what the test last set; none until set.
class SetClock final : public bv_gateway_runtime::RefClock {
public:
    void set(std::optional<double> ms) {
        has_.store(ms.has_value());
        ms_.store(ms.value_or(0.0));
    }
    std::optional<double> now_ref_ms() const noexcept override {
        if (!has_.load()) return std::nullopt;
        return ms_.load();
    }
    bv_gateway_core::SourceClock source_clock() const override {
        return bv_gateway_core::engine_fixtures::good_clock();
    }
    bool freq_from_seed() const override { return false; }
    void stop() override {}

private:
    std::atomic<bool> has_{false};
    std::atomic<double> ms_{0.0};
};

// An engine rolling one LTC leg from reference time 1000 ms at timeline
// position `position_ms`.
inline bv_gateway_runtime::SharedEngine rolling_ltc_engine(brenovalt_mtc::FrameRate rate,
                                                           std::int64_t position_ms = 0,
                                                           const std::string& leg = "Speakers") {
    using namespace bv_gateway_core::engine_fixtures;
    auto engine = std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>(
        "engine lock", rolling(start_at(1, 1000, position_ms), {ltc_leg(leg, rate)}));
    return engine;
}

// The same engine with the timeline looping over [0, period_ms).
inline bv_gateway_runtime::SharedEngine looping_ltc_engine(brenovalt_mtc::FrameRate rate,
                                                           std::int64_t period_ms,
                                                           const std::string& leg = "Speakers") {
    using namespace bv_gateway_core::engine_fixtures;
    return std::make_shared<common::LabelledMutex<bv_gateway_core::OutputEngine>>(
        "engine lock",
        rolling(with_loop(start_at(1, 1000, 0), std::nullopt, 0, period_ms), {ltc_leg(leg, rate)}));
}

struct DecodedFrame {
    SMPTETimecode timecode;
    long long start;  // libltc's estimate of the sample where the frame began
    long long end;
    bool reverse;
};

// Every frame libltc's decoder finds in the samples.
inline std::vector<DecodedFrame> libltc_decode(const std::vector<float>& samples, double sample_rate,
                                               double fps) {
    LTCDecoder* decoder = ltc_decoder_create(static_cast<int>(sample_rate / fps), 64);
    std::vector<DecodedFrame> frames;
    std::vector<float> chunk;
    constexpr std::size_t kChunk = 1024;
    for (std::size_t at = 0; at < samples.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, samples.size() - at);
        chunk.assign(samples.begin() + static_cast<std::ptrdiff_t>(at),
                     samples.begin() + static_cast<std::ptrdiff_t>(at + n));
        ltc_decoder_write_float(decoder, chunk.data(), n, static_cast<ltc_off_t>(at));
        LTCFrameExt frame;
        while (ltc_decoder_read(decoder, &frame) > 0) {
            SMPTETimecode tc;
            ltc_frame_to_time(&tc, &frame.ltc, 0);
            frames.push_back({tc, frame.off_start, frame.off_end, frame.reverse != 0});
        }
    }
    ltc_decoder_free(decoder);
    return frames;
}

}  // namespace audio_test
