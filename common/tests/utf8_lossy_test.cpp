/*
 * Checks decode_lossy, LossyLength and is_valid_utf8 against one another, first on a table of edge
 * cases, then on random bytes decoded by a Python child process. The expected text drives all
 * three checks: decoding must produce it, the length counted piecewise must equal its size, and
 * the input must be valid exactly when it equals that text.
 */
#include "common/utf8_lossy.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace {

using common::utf8::decode_lossy;
using common::utf8::LossyLength;

// Cuts the input into random pieces of 1 to 4 bytes, so a multi-byte sequence can be split between
// feed calls. E2 82 may arrive as two pieces and must still count 3. substr shortens the last
// piece, and empty input goes straight to finish.
std::size_t lossy_length_in_pieces(const std::string& bytes, std::mt19937& rng) {
    LossyLength counter;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t piece = std::uniform_int_distribution<std::size_t>(1, 4)(rng);
        counter.feed(std::string_view(bytes).substr(at, piece));
        at += piece;
    }
    return counter.finish();
}

TEST(Utf8, DecodesLossilyByMaximalSubparts) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    // U+FFFD takes three bytes, so C0 AF, two bytes in, must give a length of 6.
    const std::string r = "\xEF\xBF\xBD";
    // Some literals are split because a hex escape takes every hex digit after it: \x80b would be
    // one escape.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", r},
        {"a\x80"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // truncated at the end: one replacement
        {"\xE2\x82"
         "a",
         r + "a"},                            // truncated before ASCII
        {"\xE0\x80\x80", r + r + r},          // overlong: E0 needs A0..BF next
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", r + r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_lossy(c.bytes), c.expected) << c.bytes;
        EXPECT_EQ(common::text::is_valid_utf8(c.bytes), c.bytes == c.expected) << c.bytes;
        std::mt19937 rng(7);
        EXPECT_EQ(lossy_length_in_pieces(c.bytes, rng), c.expected.size()) << c.bytes;
    }
}

// Python's bytes.decode("utf-8", "replace") follows the same practice.
TEST(Utf8, AgreesWithPythonOnRandomBytes) {
    std::mt19937 rng(20240611);
    // Mostly lead bytes and the edges of the continuation ranges (80, 8F/90, 9F/A0, BF), so short
    // samples often hit the second-byte limits of E0, ED, F0 and F4.
    const std::string pool = "a\x7F\x80\xBF\xC2\xDF\xE0\xE1\xED\xEF\xF0\xF4\xF5\xFF\xA0\x9F\x90\x8F";
    std::vector<std::string> samples;
    for (int i = 0; i < 400; ++i) {
        std::string s;
        const int length = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int j = 0; j < length; ++j)
            s.push_back(pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)]);
        samples.push_back(s);
    }
    // Named after this process: other runs of the suite may share the directory.
    const std::string stem = ::testing::TempDir() + "utf8_" + std::to_string(::getpid());
    const std::string input = stem + "_samples.hex";
    const std::string output = stem + "_decoded.hex";
    {
        // The inner scope closes the file, flushing it before the command reads it.
        std::ofstream out(input);
        for (const auto& s : samples) {
            for (unsigned char c : s)
                out << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
            out << "\n";
        }
    }
    const std::string command =
        "timeout 60 " + std::string(RZ_PYTHON) +
        " -c \"import sys\nfor l in open(sys.argv[1]): "
        "print(bytes.fromhex(l.strip()).decode('utf-8','replace').encode('utf-8').hex())\" " +
        input + " > " + output;
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    // Both files go before the first assertion can leave the test; the open stream can still read
    // its unlinked file.
    std::remove(input.c_str());
    std::remove(output.c_str());
    ASSERT_EQ(status, 0);
    std::string line;
    for (const auto& s : samples) {
        ASSERT_TRUE(std::getline(in, line));
        std::string expected;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
            expected.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        EXPECT_EQ(decode_lossy(s), expected);
        EXPECT_EQ(lossy_length_in_pieces(s, rng), expected.size());
        EXPECT_EQ(common::text::is_valid_utf8(s), s == expected);
    }
}

}  // namespace
