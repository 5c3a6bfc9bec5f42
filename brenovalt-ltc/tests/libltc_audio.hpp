#pragma once

// LTC audio rendered by libltc, as an independent reference for the decoding
// path. Shared by the tests and the decode benchmark.

#include <ltc.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "brenovalt_ltc/word.hpp"

namespace ltc_test {

static_assert(std::endian::native == std::endian::little,
              "LTCFrame's bitfields are compared byte by byte in little-endian order");

// libltc lays its frame out as ten bytes, word bits 8k to 8k+7 in byte k.
inline brenovalt_ltc::LtcWord word_from_libltc(const LTCFrame& frame) {
    unsigned char bytes[sizeof(LTCFrame)];
    std::memcpy(bytes, &frame, sizeof bytes);
    brenovalt_ltc::LtcWord word = 0;
    for (unsigned k = 0; k < brenovalt_ltc::kLtcWordBits / 8; ++k) {
        word |= static_cast<brenovalt_ltc::LtcWord>(bytes[k]) << (8 * k);
    }
    return word;
}

struct EncoderDeleter {
    void operator()(LTCEncoder* e) const { ltc_encoder_free(e); }
};
struct DecoderDeleter {
    void operator()(LTCDecoder* d) const { ltc_decoder_free(d); }
};
using EncoderPtr = std::unique_ptr<LTCEncoder, EncoderDeleter>;
using DecoderPtr = std::unique_ptr<LTCDecoder, DecoderDeleter>;

struct LibltcSignal {
    double sample_rate = 48000.0;
    double fps = 30.0;      // 30000/1001 gives drop-frame timecode unless non_drop
    bool non_drop = false;  // at 30000/1001: count every frame (29.97 non-drop)
    double volume_dbfs = -3.0;
    double rise_time_us = 40.0;  // 0 gives a square wave
    int frame_count = 90;
    SMPTETimecode start{};
};

struct LibltcFrame {
    brenovalt_ltc::LtcWord word = 0;
    SMPTETimecode timecode{};
};

struct LibltcAudio {
    std::vector<float> samples;  // full scale -1.0 to 1.0
    std::vector<LibltcFrame> frames;
    std::vector<std::size_t> starts;  // the first sample of each frame
};

inline LTC_TV_STANDARD tv_standard_for(double fps) {
    if (fps == 25.0) return LTC_TV_625_50;
    if (fps == 24.0) return LTC_TV_FILM_24;
    return LTC_TV_525_60;
}

// Consecutive frames from `start`, each encoded by libltc at the given rate,
// volume and rise time.
inline LibltcAudio render_with_libltc(const LibltcSignal& signal) {
    EncoderPtr encoder(ltc_encoder_create(signal.sample_rate, signal.fps, tv_standard_for(signal.fps), 0));
    LibltcAudio audio;
    if (!encoder) return audio;
    ltc_encoder_set_volume(encoder.get(), signal.volume_dbfs);
    ltc_encoder_set_filter(encoder.get(), signal.rise_time_us);
    SMPTETimecode start = signal.start;
    ltc_encoder_set_timecode(encoder.get(), &start);
    if (signal.non_drop) {
        // libltc sets the flag for any 29.97 rate; clearing it also stops
        // its frame increment from skipping numbers.
        LTCFrame frame;
        ltc_encoder_get_frame(encoder.get(), &frame);
        frame.dfbit = 0;
        ltc_encoder_set_frame(encoder.get(), &frame);
    }

    for (int i = 0; i < signal.frame_count; ++i) {
        LibltcFrame frame;
        LTCFrame raw;
        ltc_encoder_get_frame(encoder.get(), &raw);
        frame.word = word_from_libltc(raw);
        ltc_encoder_get_timecode(encoder.get(), &frame.timecode);
        audio.frames.push_back(frame);

        audio.starts.push_back(audio.samples.size());
        ltc_encoder_encode_frame(encoder.get());
        ltcsnd_sample_t* buffer = nullptr;
        const int count = ltc_encoder_get_bufferptr(encoder.get(), &buffer, 1);
        for (int s = 0; s < count; ++s) {
            audio.samples.push_back((static_cast<float>(buffer[s]) - 128.0f) / 127.0f);
        }
        ltc_encoder_inc_timecode(encoder.get());
    }
    return audio;
}

}  // namespace ltc_test
