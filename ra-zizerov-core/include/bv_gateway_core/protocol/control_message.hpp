#pragma once

#include <string_view>
#include <variant>

#include "bv_gateway_core/protocol/output_commands.hpp"
#include "bv_gateway_core/protocol/source_control.hpp"
#include "common/json/error.hpp"
#include "common/json/value.hpp"

namespace bv_gateway_core {

// One control message from the authority, tagged on the wire by its "type"
// member; the body's fields stand beside the tag in the same object.
struct ControlMessage {
    using OutputTimelineStart = bv_gateway_core::OutputTimelineStart;
    using OutputTimelineStop = bv_gateway_core::OutputTimelineStop;
    using SourceDisconnect = bv_gateway_core::SourceDisconnect;
    using SourceResyncRequest = bv_gateway_core::SourceResyncRequest;
    using SourceConfig = bv_gateway_core::SourceConfig;
    // Any other tag; nothing beside it is read.
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    using Body = std::variant<OutputTimelineStart, OutputTimelineStop, SourceDisconnect, SourceResyncRequest,
                              SourceConfig, Unknown>;
    Body body;

    // Reads one JSON text (one WebSocket text frame). Pure. Errors raised
    // while the text itself is read carry where reading stopped and print as
    // "{} at line {} column {}"; errors raised while a body is read carry no
    // position and print as the message alone.
    static common::json::Result<ControlMessage> deserialize(std::string_view text);

    // Reads an already parsed value the same way; no error carries a
    // position.
    static common::json::Result<ControlMessage> deserialize(const common::json::Value& value);

    friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

}  // namespace bv_gateway_core
