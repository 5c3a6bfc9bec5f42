// Compares the status and clock-quality writers with Python's json module on
// generated values.
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bv_gateway_core/protocol/status.hpp"

namespace bv_gateway_core {
namespace {

// Appends one code point as one to four bytes: the lead byte carries the length and the top bits,
// and the following bytes carry six bits each. For 0xE9, 0xE9 >> 6 is 3, giving 0xC3, and the low
// six bits 0x29 give 0xA9. Surrogates and values above 0x10FFFF are not checked for, so the caller
// must not pass them.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Draws random statuses from a single engine, so a value depends on the seed and on the draws made
// before it. Adding or reordering a draw changes everything generated afterwards.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // True for the given share of draws: pick(100) gives 0 to 99, so 0 is never true and 100
    // always is.
    bool coin(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }
    // Uniform over 0 to n - 1. n must be at least 1, because n - 1 wraps around to the largest
    // value for 0.
    std::uint64_t pick(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }

    // Builds 0 to 11 code points of valid UTF-8. One in five on average comes from the special
    // list, two in five from the wide ranges and the rest from printable ASCII.
    std::string text() {
        // Characters where JSON writers tend to differ: controls with and without a short escape,
        // quote, backslash, slash, DEL, and code points of two, three and four bytes.
        static constexpr std::array<char32_t, 16> special{0x00, 0x01,   0x08,   0x09,   0x0A, 0x0C,
                                                          0x0D, 0x1F,   '"',    '\\',   '/',  0x7F,
                                                          0xE9, 0x2028, 0xFEFF, 0x1F600};
        std::string out;
        const std::uint64_t length = pick(12);
        for (std::uint64_t i = 0; i < length; ++i) {
            switch (pick(5)) {
                case 0:
                    append_utf8(out, special[pick(special.size())]);
                    break;
                case 1:
                    // Stops at 0xD7FF, and the next case resumes at 0xE000, because the surrogates
                    // between them have no valid UTF-8 form.
                    append_utf8(out, static_cast<char32_t>(0x80 + pick(0xD800 - 0x80)));
                    break;
                case 2:
                    append_utf8(out, static_cast<char32_t>(0xE000 + pick(0x110000 - 0xE000)));
                    break;
                default:
                    // 0x20 to 0x7E, the printable ASCII range.
                    append_utf8(out, static_cast<char32_t>(0x20 + pick(0x5F)));
                    break;
            }
        }
        return out;
    }

    std::uint64_t u64() {
        static constexpr std::array<std::uint64_t, 4> edges{0, 1, std::numeric_limits<std::uint64_t>::max(),
                                                            1000000000};
        // The random shift of 0 to 63 bits spreads the values over all lengths; unshifted, half of
        // them would be 2^63 or more. A shift by 64 would be undefined, which pick(64) rules out.
        return coin(40) ? edges[pick(edges.size())] : rng_() >> pick(64);
    }

    std::int64_t i64() {
        static constexpr std::array<std::int64_t, 5> edges{0, -40, std::numeric_limits<std::int64_t>::min(),
                                                           std::numeric_limits<std::int64_t>::max(), -1};
        if (coin(40)) return edges[pick(edges.size())];
        // Shifting by at least one bit keeps the magnitude at or below 2^63 - 1, so neither the
        // cast nor the negation can overflow. The minimum value has no positive counterpart and
        // comes from the edge list instead.
        auto magnitude = static_cast<std::int64_t>(rng_() >> (1 + pick(63)));
        return coin(50) ? -magnitude : magnitude;
    }

    double f64() {
        // Holds the non-finite values, both zeros, the smallest subnormal and normal doubles and
        // the largest finite one. 1e15, 1e16 and 1e-5 lie around the points where Python switches
        // between plain and exponent notation. 9007199254740993 is 2^53 + 1, which a double cannot
        // hold, so it is stored as 9007199254740992.
        static constexpr std::array<double, 16> edges{std::numeric_limits<double>::quiet_NaN(),
                                                      std::numeric_limits<double>::infinity(),
                                                      -std::numeric_limits<double>::infinity(),
                                                      -0.0,
                                                      0.0,
                                                      1e300,
                                                      -1e300,
                                                      5e-324,
                                                      2.2250738585072014e-308,
                                                      1e9,
                                                      1e15,
                                                      1e16,
                                                      9007199254740993.0,
                                                      0.1,
                                                      1e-5,
                                                      1.7976931348623157e308};
        switch (pick(4)) {
            case 0:
                return edges[pick(edges.size())];
            case 1: {  // any bit pattern
                std::uint64_t bits = rng_();
                double value;
                static_assert(sizeof value == sizeof bits);
                // Copying the bytes is the defined way to reinterpret them; reading through a cast
                // pointer would break the aliasing rules.
                std::memcpy(&value, &bits, sizeof value);
                return value;
            }
            case 2:
                // Whole numbers with an evenly spread count of digits, up to about 1e20, which is
                // beyond the range where doubles hold every integer.
                return std::round(std::pow(10.0, std::uniform_real_distribution<double>(0, 20)(rng_)));
            default:
                return std::pow(10.0, std::uniform_real_distribution<double>(-30, 30)(rng_));
        }
    }

    SourceOutputStatus status() {
        SourceOutputStatus s;
        s.display_id = text();
        s.connector_session_id = text();
        s.source_observation_seq = u64();
        s.connector_generation = u64();
        s.output_id = text();
        s.output_seq = u64();
        // Casts 0 to 4 straight to the enum, so the bound has to follow if the set of states
        // changes; the same goes for the 4 used for the lock state.
        s.state = static_cast<OutputState>(pick(5));
        if (coin(50)) s.reason = text();
        if (coin(50)) s.last_emitted_timeline_position_ms = i64();
        if (coin(50)) s.last_emitted_timecode_label = text();
        s.holdover = coin(50);
        // Braces evaluate their elements from left to right, which keeps the order of the draws
        // fixed.
        s.source_clock = {f64(), f64(), u64(), static_cast<ClockLockState>(pick(4))};
        s.armed_despite_requirements = coin(30);
        return s;
    }

private:
    std::mt19937_64 rng_;
};

// Hex keeps spaces, newlines and NUL bytes in a text from breaking the space-separated line. The
// leading x keeps an empty text visible as a field: "" gives "x", and the bytes C3 A9 give
// "xc3a9".
std::string hex(const std::string& text) {
    std::string out = "x";
    for (unsigned char c : text)
        out += fmt::format("{:02x}", c);
    return out;
}

// A missing text becomes "-", which cannot clash with a present one because those start with x.
std::string optional_hex(const std::optional<std::string>& text) {
    return text ? hex(*text) : "-";
}

// Hexadecimal notation carries the double exactly, so the script starts from the same bits and no
// decimal rounding enters before the comparison. The sign of zero survives; the sign and payload
// of a NaN do not.
std::string hexfloat(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return fmt::format("{:a}", value);
}

// One status as 16 space-separated fields on one line. The order and the markers, "-" for missing
// and 1 or 0 for flags, are an agreement with status_oracle.py, so both sides must change
// together.
std::string oracle_line(const SourceOutputStatus& s) {
    const SourceClock& c = s.source_clock;
    return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}\n", hex(s.display_id),
                       hex(s.connector_session_id), s.source_observation_seq, s.connector_generation,
                       hex(s.output_id), s.output_seq, wire_label(s.state), optional_hex(s.reason),
                       s.last_emitted_timeline_position_ms
                           ? fmt::format("{}", *s.last_emitted_timeline_position_ms)
                           : std::string("-"),
                       optional_hex(s.last_emitted_timecode_label), s.holdover ? 1 : 0,
                       hexfloat(c.offset_uncertainty_ms), hexfloat(c.freq_uncertainty_ppm),
                       c.last_sync_age_ms, wire_label(c.lock_state), s.armed_despite_requirements ? 1 : 0);
}

// Writes the generated statuses to a file, has the Python script turn them into reference JSON,
// and compares that line by line with what the C++ writers produce for the same statuses.
TEST(StatusWriterOracle, MatchesPythonJsonOnGeneratedStatuses) {
    constexpr int kCount = 600;
    Generator generator(20240611);
    std::vector<SourceOutputStatus> statuses;
    for (int i = 0; i < kCount; ++i)
        statuses.push_back(generator.status());

    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("rz-status-oracle-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto input = dir / "input.txt";
    const auto output = dir / "output.txt";
    {
        // The inner block closes and flushes the file before the script opens it.
        std::ofstream file(input, std::ios::binary);
        for (const auto& status : statuses)
            file << oracle_line(status);
    }
    // The time limit turns a hanging script into a failure, since timeout then exits with a
    // nonzero status.
    const std::string command = fmt::format("timeout 120 {} {}/status_oracle.py {} {}", RZ_PYTHON,
                                            RZ_TEST_DIR, input.string(), output.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    std::ifstream file(output, std::ios::binary);
    std::string line;
    int index = 0;
    int clock_text_differences = 0;
    while (std::getline(file, line)) {
        // Has to come before statuses[index], which extra output lines would otherwise read past
        // the end.
        ASSERT_LT(index, kCount);
        // An output line holds the full status, a tab and the clock value. The first tab is the
        // separator, because JSON writes a tab inside a string as an escape.
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        const SourceOutputStatus& status = statuses[index];

        std::string ours;
        status.serialize(ours);
        EXPECT_EQ(ours, line.substr(0, tab)) << "status " << index;

        // The generic clock value is printed by nlohmann, whose float text is
        // not always the shortest (Grisu2), so it is compared as values in
        // the printed key order rather than byte for byte.
        const std::string clock_text = status.source_clock.serialize().dump();
        const std::string reference = line.substr(tab + 1);
        if (clock_text != reference) ++clock_text_differences;
        // ordered_json keeps the keys in the order they were parsed, so a different key order
        // counts as a difference, which a plain json value would hide.
        EXPECT_EQ(nlohmann::ordered_json::parse(clock_text), nlohmann::ordered_json::parse(reference))
            << clock_text << " vs " << reference;
        ++index;
    }
    // Catches output that is too short; the loop alone would just end early without a failure.
    EXPECT_EQ(index, kCount);
    std::filesystem::remove_all(dir);
    // Records how often the clock text differed while its value was still compared separately, as
    // information that does not affect the result.
    RecordProperty("clock_text_differences", clock_text_differences);
}

}  // namespace
}  // namespace bv_gateway_core
