/*
 * Makes 26-character identifiers that sort by creation time, since the millisecond clock fills the
 * leading bits and random bytes the rest. new_ulid() gathers both inputs, and ulid_text() only
 * encodes them, so equal inputs give equal text. Two identifiers from the same millisecond sort by
 * their random part, not by order of creation.
 */
#include "bv_gateway_runtime/session/ulid.hpp"

#include <sys/random.h>

#include <algorithm>
#include <chrono>

namespace bv_gateway_runtime::session {

std::string ulid_text(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    // 128 bits, most significant first: 48 bits of time, 80 random bits;
    // 26 digits of 5 bits cover 130, the first digit holding only 3.
    std::array<std::uint8_t, 16> bytes{};
    // The high byte goes first, which is what makes the text sort by time; bits of unix_ms above
    // the low 48 are dropped.
    for (int i = 0; i < 6; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
    std::copy(random.begin(), random.end(), bytes.begin() + 6);
    // Digit 0 reads indexes 0 to 4: two padding zeros, then the top three bits of the first byte.
    // Index 12 is data bit 10, found in byte 1 after a shift by 5.
    auto bit = [&](int index) {  // index 0 is the most significant of the 130 bits
        const int in_bytes = index - 2;
        if (in_bytes < 0) return 0u;
        return (bytes[static_cast<std::size_t>(in_bytes / 8)] >> (7 - in_bytes % 8)) & 1u;
    };
    std::string text(26, '0');
    for (int digit = 0; digit < 26; ++digit) {
        unsigned value = 0;
        for (int b = 0; b < 5; ++b)
            value = (value << 1) | bit(digit * 5 + b);
        text[static_cast<std::size_t>(digit)] = kAlphabet[value];
    }
    return text;
}

std::string new_ulid() {
    std::array<std::uint8_t, 10> random{};
    std::size_t filled = 0;
    while (filled < random.size()) {
        const ssize_t got = getrandom(random.data() + filled, random.size() - filled, 0);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled < random.size()) {
        // No entropy: the monotonic clock's nanoseconds still tell connections apart.
        auto ns = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (std::size_t i = filled; i < random.size(); ++i, ns = ns * 6364136223846793005ull + 1)
            random[i] = static_cast<std::uint8_t>(ns >> 56);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A system clock set before 1970 counts as 0 instead of wrapping to a huge time.
    return ulid_text(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), random);
}

}  // namespace bv_gateway_runtime::session
