/*
 * Works out which output legs a show runs on, or refuses with a reason code. A descriptor with
 * neither kind nor frame rate takes the configured legs unchanged, one with both takes the
 * configured legs of that kind at the requested rate, and one with just one of the two is refused.
 */
#include <algorithm>

#include "bv_gateway_core/engine/output_leg.hpp"
#include "bv_gateway_core/engine/reason_codes.hpp"

namespace bv_gateway_core::engine {

void sort_legs_by_kind(std::vector<OutputLeg>& legs) {
    // Order follows the numeric values of the enumerators, so renumbering them reorders the legs.
    // The stable sort keeps legs of equal kind in their configured order.
    std::stable_sort(legs.begin(), legs.end(), [](const OutputLeg& a, const OutputLeg& b) {
        return static_cast<int>(a.kind) < static_cast<int>(b.kind);
    });
}

std::variant<std::vector<OutputLeg>, LegRefusal> resolve_legs(const OutputDescriptor& output,
                                                              const std::vector<OutputLeg>& configured) {
    std::vector<OutputLeg> legs;
    if (!output.kind && !output.frame_rate) {
        if (configured.empty()) return LegRefusal{reason::kNoOutputLegs};
        legs.assign(configured.begin(), configured.end());
    } else if (!output.kind || !output.frame_rate) {
        return LegRefusal{reason::kUnsupportedFrameRate};
    } else {
        // The kind is checked before the label.
        const OutputKind kind = *output.kind;
        const bool kind_configured = std::any_of(configured.begin(), configured.end(),
                                                 [&](const OutputLeg& leg) { return leg.kind == kind; });
        if (!kind_configured) return LegRefusal{reason::kArmedRequirementsUnmet};
        const auto rate = brenovalt_mtc::frame_rate_from_wire_label(*output.frame_rate);
        if (!rate) return LegRefusal{reason::kUnsupportedFrameRate};
        for (const OutputLeg& leg : configured) {
            // The requested rate replaces the configured one. At least one leg matches, as the
            // check above has found it.
            if (leg.kind == kind) legs.push_back(OutputLeg{leg.output_id, kind, *rate});
        }
    }
    sort_legs_by_kind(legs);
    return legs;
}

}  // namespace bv_gateway_core::engine
