#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brenovalt_mtc/qf.hpp"
#include "brenovalt_mtc/timecode.hpp"

namespace bv_gateway_core {

// The rolling state of one MTC leg.
struct MtcRoll {
    std::size_t leg_index = 0;  // index of the leg in plan.legs (legs of every kind counted)
    std::int64_t qf_index = 0;  // next quarter frame, counted from timeline position 0
    brenovalt_mtc::QfEncoder encoder;
    brenovalt_mtc::FrameRate rate = brenovalt_mtc::FrameRate::Fps30;
    bool full_frame_pending = false;  // a full frame goes out before the next quarter frame

    friend bool operator==(const MtcRoll& a, const MtcRoll& b) {
        return a.leg_index == b.leg_index && a.qf_index == b.qf_index &&
               a.encoder.current == b.encoder.current && a.encoder.next_piece == b.encoder.next_piece &&
               a.rate == b.rate && a.full_frame_pending == b.full_frame_pending;
    }
};

// The output engine's rolling state.
struct RollState {
    // Nothing applied yet; never re-entered.
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    // Armed: rolling begins at start_at (reference ms).
    struct Preroll {
        double start_at = 0.0;
        friend bool operator==(const Preroll&, const Preroll&) = default;
    };
    // One roll per MTC leg of the plan (none for a plan without MTC legs).
    struct Rolling {
        std::vector<MtcRoll> rolls;
        friend bool operator==(const Rolling&, const Rolling&) = default;
    };
    // A paused start was applied; nothing is emitted.
    struct Paused {
        friend bool operator==(const Paused&, const Paused&) = default;
    };
    // "operator_stop" or "show_complete".
    struct Stopped {
        std::string_view reason;
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };

    using Value = std::variant<Idle, Preroll, Rolling, Paused, Stopped>;

    RollState() = default;
    template <class S>
    requires std::is_constructible_v<Value, S&&> RollState(S&& state)
        : value(std::forward<S>(state)) {}  // NOLINT(google-explicit-constructor)

    template <class S>
    bool is() const {
        return std::holds_alternative<S>(value);
    }
    template <class S>
    S* get_if() {
        return std::get_if<S>(&value);
    }
    template <class S>
    const S* get_if() const {
        return std::get_if<S>(&value);
    }

    friend bool operator==(const RollState&, const RollState&) = default;

    Value value;
};

}  // namespace bv_gateway_core
