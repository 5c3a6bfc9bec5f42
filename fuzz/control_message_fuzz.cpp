// Feeds arbitrary bytes to the control-message reader, text form, and checks
// it against the value form on the same text parsed whole: both read the same
// message or fail with the same message text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bv_gateway_core/protocol/control_message.hpp"
#include "common/json/reader.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto from_text = bv_gateway_core::ControlMessage::deserialize(text);
    auto parsed = common::json::parse(text);
    if (!parsed) {
        // A text that is not one JSON value never reads as a message.
        require(!from_text);
        return 0;
    }
    auto from_value = bv_gateway_core::ControlMessage::deserialize(*parsed);
    require(from_text.ok() == from_value.ok());
    if (from_text) {
        require(*from_text == *from_value);
    } else {
        require(from_text.error().message() == from_value.error().message());
        require(!from_value.error().position().has_value());
    }
    return 0;
}
