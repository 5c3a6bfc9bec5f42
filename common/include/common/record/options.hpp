#pragma once

#include <cstdint>

#include "common/record/errors.hpp"

namespace common::record {

// How a positional record reports elements beyond its last field.
enum class ExtraElements : std::uint8_t {
    InSequence,    // "invalid length {n}, expected {fields} elements in sequence"
    FewerInArray,  // "invalid length {n}, expected fewer elements in array"
    Ignored,       // left unread (the TOML form)
};

// The few ways in which the reference system's readers differ with how the
// value was held when it was read. The defaults are those of a message held
// member by member (the control messages, and the body of every tagged-union
// entry); document() is that of a whole generic JSON document (the
// configuration's JSON form, the lenient media mapping); toml() that of a
// value converted from a TOML document (the configuration file).
struct Options {
    ExtraElements extra_elements = ExtraElements::InSequence;
    // An enumeration's one-member object form may hold an empty object as
    // well as null.
    bool unit_from_empty_object = true;
    FoundStyle found_style = FoundStyle::Json;

    static constexpr Options buffered() { return {}; }
    static constexpr Options document() { return {ExtraElements::FewerInArray, false, FoundStyle::Json}; }
    static constexpr Options toml() { return {ExtraElements::Ignored, true, FoundStyle::Serde}; }
};

}  // namespace common::record
