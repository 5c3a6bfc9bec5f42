/*
 * Throws BrokenInvariant carrying its own string copy of the message.
 */
#include "common/broken_invariant.hpp"

namespace common {

void broken_invariant(std::string_view message) {
    throw BrokenInvariant(std::string(message));
}

}  // namespace common
