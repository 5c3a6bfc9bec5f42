/*
 * Turns an Applied result into text for logs and streams; only a refusal carries a reason, so the
 * other two kinds print as bare names.
 */
#include "bv_gateway_core/engine/applied.hpp"

#include <ostream>

namespace bv_gateway_core {

std::string Applied::to_string() const {
    switch (kind_) {
        case Kind::Accepted:
            return "Accepted";
        case Kind::IgnoredStale:
            return "IgnoredStale";
        case Kind::Refused:
            break;
    }
    return fmt::format("Refused(\"{}\")", reason_);
}

std::ostream& operator<<(std::ostream& os, const Applied& applied) {
    return os << applied.to_string();
}

}  // namespace bv_gateway_core
