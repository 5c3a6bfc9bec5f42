#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "bv_gateway_core/protocol/control_message.hpp"
#include "bv_gateway_core/protocol/labels.hpp"
#include "bv_gateway_core/protocol/media_mapping.hpp"
#include "bv_gateway_core/protocol/output_commands.hpp"
#include "bv_gateway_core/protocol/source_control.hpp"
#include "common/record.hpp"

// How each record of the control messages is read: its keys, kinds and
// presence in declaration order (also the order of the positional form).
namespace bv_gateway_core::records {

// An enumeration's (label, value) list from its wire labels, in code order.
template <WireLabelled E>
std::vector<std::pair<std::string, E>> labelled() {
    std::vector<std::pair<std::string, E>> out;
    const auto labels = wire_labels(E{});
    for (std::size_t code = 0; code < labels.size(); ++code) {
        const auto value = static_cast<E>(code);
        out.emplace_back(std::string(labels[value]), value);
    }
    return out;
}

const common::record::Record<OutputTimelineStart>& output_timeline_start();
const common::record::Record<OutputTimelineStop>& output_timeline_stop();

const common::record::Record<SourceDisconnect>& source_disconnect();
const common::record::Record<SourceResyncRequest>& source_resync_request();
const common::record::Record<SourceConfig>& source_config();
const common::record::Record<MediaMapping>& media_mapping();

// The envelope, tagged by "type"; any other tag is ControlMessage::Unknown.
const common::record::TaggedUnion<ControlMessage::Body>& control_message();

}  // namespace bv_gateway_core::records
