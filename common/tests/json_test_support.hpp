/*
 * Lets GoogleTest print positions and errors readably; it finds PrintTo through the namespace of
 * the printed type.
 */
#pragma once

#include <ostream>

#include "common/json/error.hpp"
#include "common/json/value.hpp"

namespace common::json {

inline void PrintTo(const Position& p, std::ostream* os) {
    *os << "line " << p.line << " column " << p.column;
}

inline void PrintTo(const Error& e, std::ostream* os) {
    *os << '"' << e.to_string() << '"';
}

}  // namespace common::json
