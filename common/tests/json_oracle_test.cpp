// Checks the reader against an independent one: Python's json module judges
// a seeded corpus of valid and broken texts (json_oracle.py), and our verdicts
// and decoded values must agree. Known differences, checked as such: Python
// accepts lone surrogate escapes, which we refuse.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "common/json.hpp"

namespace common::json {
namespace {

// Two lowercase digits per byte, so the result holds no newline, comma or bracket that could be
// mistaken for structure around it. The loop variable is unsigned because a signed char of 0xE2
// would be negative and not print as e2.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

// The canonical form json_oracle.py prints.
std::string canonical(const Value& v) {
    // The leading letter keeps the kinds apart: the integer 5 gives u5, while 5.0 gives d followed
    // by 16 hex digits, so a number read as the wrong kind shows up as a mismatch.
    switch (v.kind()) {
        case Kind::Null:
            return "n";
        case Kind::Bool:
            return *v.if_bool() ? "t" : "f";
        case Kind::Unsigned:
            return fmt::format("u{}", *v.if_unsigned());
        case Kind::Signed:
            return fmt::format("i{}", *v.if_signed());
        case Kind::Double:
            // Doubles are compared by their bits, which avoids any rounding in printing and tells
            // -0.0 (d8000000000000000) from 0.0 (d0000000000000000).
            return fmt::format("d{:016x}", std::bit_cast<std::uint64_t>(*v.if_double()));
        case Kind::String:
            return "s" + hex(*v.if_string());
        case Kind::Array: {
            // A length above 1 means an element already follows the bracket, so a comma is due. No
            // canonical form is empty, which is what makes this test sufficient.
            std::string out = "[";
            for (const Value& e : *v.if_array())
                out += (out.size() > 1 ? "," : "") + canonical(e);
            return out + "]";
        }
        case Kind::Object: {
            std::string out = "{";
            for (const Member& m : *v.if_object()) {
                out += (out.size() > 1 ? "," : "") + hex(m.key) + ":" + canonical(m.value);
            }
            return out + "}";
        }
    }
    // Reached only if kind() returns something outside the cases above.
    return "?";
}

// Makes random JSON texts by recursive descent: value picks a kind, and object and array call back
// into value with a smaller depth. All choices draw from one engine, so a text depends on the seed
// and on every draw before it; adding or removing a draw changes the texts that follow. The
// standard does not fix how the distribution maps engine output, so another standard library may
// give other texts for the same seed.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::string value(int depth) {
        // At depth 0 only picks 0 to 4 are possible, which are all scalars, and that ends the
        // recursion. Above it, 5 to 7 add containers, so value(4) nests at most four of them.
        switch (pick(depth > 0 ? 8 : 5)) {
            case 0:
                return literal();
            case 1:
            case 2:
                return number();
            case 3:
            case 4:
                return string();
            case 5:
            case 6:
                return object(depth - 1);
            default:
                return array(depth - 1);
        }
    }

    // A valid text, or one with a few random edits.
    std::string text(bool broken) {
        std::string t = space() + value(4) + space();
        if (!broken) return t;
        // One to three edits. The result may still be valid, for instance after an added space
        // between tokens, so the flag only asks for edits and the verdict is left to Python.
        const int edits = 1 + pick(3);
        for (int i = 0; i < edits; ++i)
            t = edit(std::move(t));
        return t;
    }

private:
    // The range includes both ends, hence n - 1. n must be at least 1, since a distribution whose
    // upper bound lies below its lower one is undefined.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // N is deduced from the array, so a list can be extended without a count to keep in step.
    template <std::size_t N>
    const char* one_of(const char* const (&items)[N]) {
        return items[pick(static_cast<int>(N))];
    }

    std::string space() {
        // An entry's share of the list is its probability: three of seven are empty, so many gaps
        // have no whitespace.
        static const char* const spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
        return one_of(spaces);
    }

    std::string literal() {
        static const char* const literals[] = {"null", "true", "false"};
        return one_of(literals);
    }

    std::string number() {
        // Many entries sit at a limit: either side of the largest unsigned and of the largest and
        // smallest signed 64-bit integers, the largest double and an overflow past it, and the
        // smallest subnormal beside 2e-324, which rounds to zero.
        static const char* const numbers[] = {"0",
                                              "-0",
                                              "1",
                                              "-1",
                                              "42",
                                              "0.5",
                                              "-0.0",
                                              "1e3",
                                              "1E-3",
                                              "5.0",
                                              "2.5e+10",
                                              "123456789.125",
                                              "18446744073709551615",
                                              "18446744073709551616",
                                              "9223372036854775807",
                                              "9223372036854775808",
                                              "-9223372036854775808",
                                              "-9223372036854775809",
                                              "-18446744073709551616",
                                              "1e308",
                                              "1.7976931348623157e308",
                                              "1e309",
                                              "4.9e-324",
                                              "2e-324",
                                              "1e-400",
                                              "0.1",
                                              "0.30000000000000004",
                                              "3.141592653589793",
                                              "123456789012345678901234567890",
                                              "1e22",
                                              "-1.5e-7",
                                              "100000000000000000000000000000e-10"};
        if (pick(3) == 0) {
            // A random integer or fraction.
            std::string n = pick(2) ? "-" : "";
            // Starting from 1 avoids a zero before further digits, which JSON forbids. Draws of
            // 42, 7 and 33 with a minus sign give -42.7e13, as the exponent runs from -20 to 19.
            n += std::to_string(1 + pick(999999));
            if (pick(2)) n += "." + std::to_string(pick(1000));
            if (pick(3) == 0) n += "e" + std::to_string(pick(40) - 20);
            return n;
        }
        return one_of(numbers);
    }

    std::string string() {
        // Each piece is complete in itself, with surrogate escapes only in pairs and quotes and
        // backslashes escaped, so any sequence of them forms a valid string body. A new piece must
        // keep to this, or text(false) would yield broken texts.
        static const char* const pieces[] = {"a",
                                             "Z",
                                             " ",
                                             "key",
                                             "caf\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x8E\xAC",
                                             "\\\"",
                                             "\\\\",
                                             "\\/",
                                             "\\b",
                                             "\\f",
                                             "\\n",
                                             "\\r",
                                             "\\t",
                                             "\\u0041",
                                             "\\u00e9",
                                             "\\u20AC",
                                             "\\ud83c\\udfac",
                                             "\\u0000",
                                             "\\uDBFF\\uDFFF",
                                             "\x7F",
                                             "type",
                                             "'"};
        std::string s = "\"";
        // Zero to three pieces, so the empty string occurs too.
        const int n = pick(4);
        for (int i = 0; i < n; ++i)
            s += one_of(pieces);
        return s + "\"";
    }

    std::string object(int depth) {
        static const char* const keys[] = {"\"a\"", "\"b\"",       "\"type\"",
                                           "\"\"",  "\"\\u0061\"", "\"k\xC3\xA9y\""};
        std::string o = "{" + space();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
            if (i > 0) o += "," + space();
            // Space is allowed around the colon and after the value, so each place where JSON
            // permits whitespace gets some at times.
            o += (pick(4) == 0 ? string() : one_of(keys)) + space() + ":" + space() + value(depth) + space();
        }
        return o + "}";
    }

    // Built like object: the depth was already lowered by value, so it is passed on unchanged to
    // the elements.
    std::string array(int depth) {
        std::string a = "[" + space();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
            if (i > 0) a += "," + space();
            a += value(depth) + space();
        }
        return a + "]";
    }

    // Makes one random change at a byte position, not a character position, so it can also split a
    // UTF-8 sequence or an escape.
    std::string edit(std::string t) {
        static const char* const bytes[] = {"{",       "}",       "[",    "]",        ",",
                                            ":",       "\"",      "\\",   " ",        "-",
                                            "+",       ".",       "e",    "0",        "1",
                                            "9",       "t",       "n",    "u",        "x",
                                            "\n",      "\x01",    "\xFF", "\xC3",     "\xED\xA0\x80",
                                            "\\ud800", "\\udc00", "NaN",  "Infinity", "00"};
        // An earlier edit may have emptied the text, and pick(0) is not allowed, so position 0
        // stands in. The inserting cases still work there, while erase and replace are skipped.
        const std::size_t at = t.empty() ? 0 : static_cast<std::size_t>(pick(static_cast<int>(t.size())));
        switch (pick(6)) {
            case 0:
                if (!t.empty()) t.erase(at, 1);
                break;
            case 1: t.insert(at, one_of(bytes)); break;
            case 2:
                if (!t.empty()) t.replace(at, 1, one_of(bytes));
                break;
            // Keeps the first at bytes. Since at is below the size, a non-empty text loses at
            // least its last byte.
            case 3: t.resize(at); break;
            case 4: {
                // Just before a closing bracket, where trailing commas and
                // missing values hide.
                const std::size_t close = t.find_first_of("]}", at);
                static const char* const before_close[] = {",", " , ", ":", "\"\"", "1"};
                // With "[1,2]", at = 1 and ",", this gives "[1,2,]". When no closing bracket
                // follows at, the text stays as it is.
                if (close != std::string::npos) t.insert(close, one_of(before_close));
                break;
            }
            // Doubles a run of up to five bytes in place: "true" with at = 1 and length 2 becomes
            // "trurue". substr stops at the end of the text by itself and returns a copy, so
            // inserting into the same string is fine.
            default: t.insert(at, t.substr(at, static_cast<std::size_t>(pick(6)))); break;
        }
        return t;
    }

    std::mt19937 rng_;
};

std::vector<std::string> corpus() {
    // Hand-picked texts come first, so their trace numbers do not depend on the generator. The one
    // with a raw NUL is given its length of 5, because construction from a plain char pointer
    // would stop at the NUL.
    std::vector<std::string> texts = {"",
                                      " ",
                                      "null",
                                      "[]",
                                      "{}",
                                      "[[]]",
                                      "{\"a\":{}}",
                                      "-0",
                                      "1.",
                                      ".1",
                                      "01",
                                      "1e",
                                      "+1",
                                      "0x10",
                                      "NaN",
                                      "-Infinity",
                                      "\"\\ud800\"",
                                      "\"\\udc00\\ud800\"",
                                      "\"\\ud800\\udc00\"",
                                      "\"\xED\xA0\x80\"",
                                      "\"\xC0\x80\"",
                                      "\"\xF4\x90\x80\x80\"",
                                      "\"\xF0\x9F\x98\"",
                                      "\xEF\xBB\xBF[]",
                                      "[1,]",
                                      "{\"a\":1,}",
                                      "{\"a\" 1}",
                                      "{1:1}",
                                      "\"a\tb\"",
                                      "\"\\a\"",
                                      "\"\\u12\"",
                                      "1e400",
                                      "-1e400",
                                      "1e-400",
                                      "18446744073709551616",
                                      "[1]x",
                                      "[1] ",
                                      std::string("[\"\0\"]", 5),
                                      "\"\\u0000\"",
                                      std::string(400, '9'),
                                      "0e99999999999",
                                      "1e99999999999",
                                      "{\"a\":1,\"a\":2}",
                                      "[true,false,null]",
                                      "\"\x7F\"",
                                      "\"\xC2\x80\"",
                                      "tru",
                                      "nulll",
                                      "[1 2]"};
    // The fixed seed makes a failure repeatable. Both loops share this generator, so changing the
    // first count also changes the edited texts made by the second.
    Generator generator(20240611);
    for (int i = 0; i < 200; ++i)
        texts.push_back(generator.text(false));
    for (int i = 0; i < 300; ++i)
        texts.push_back(generator.text(true));
    return texts;
}

// Writes one hex line per text, runs the script on that file and collects its output lines in
// order. A failed start or a timeout shows only as too few lines, so the caller must compare the
// counts.
std::vector<std::string> python_verdicts(const std::vector<std::string>& texts) {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes running at the same time from overwriting each other's
    // input.
    const std::string input = (dir / fmt::format("json_oracle_{}.txt", ::getpid())).string();
    {
        // The enclosing block closes the stream, and so flushes it, before the script is started.
        std::ofstream out(input, std::ios::binary);
        for (const auto& t : texts)
            out << hex(t) << '\n';
    }
    const std::string command =
        fmt::format("timeout 60 {} {}/json_oracle.py {}", RZ_PYTHON, RZ_TEST_DIR, input);
    std::vector<std::string> lines;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::string line;
        char buffer[4096];
        // fgets returns at most 4095 bytes at a time, so a long verdict arrives in parts. They
        // gather in line until a newline completes it.
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            line += buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                lines.push_back(line);
                line.clear();
            }
        }
        ::pclose(pipe);
    }
    // Comes after pclose, which waits for the command to end, so the input is not removed while it
    // is still being read.
    std::filesystem::remove(input);
    return lines;
}

TEST(JsonOracle, AgreesWithPythonsJsonModule) {
    const std::vector<std::string> texts = corpus();
    const std::vector<std::string> verdicts = python_verdicts(texts);
    // Verdicts are matched to texts by position alone, so the test must stop here if one is
    // absent; the loop would otherwise index past the end.
    ASSERT_EQ(verdicts.size(), texts.size()) << "the Python oracle did not answer for every text";

    int accepted = 0;
    int refused = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& verdict = verdicts[i];
        SCOPED_TRACE(fmt::format("text #{} (hex {}): python says {}", i, hex(texts[i]), verdict));
        auto ours = parse(texts[i]);
        if (verdict == "ERR") {
            // The message is evaluated only when the expectation fails, that is, when ours does
            // hold a value to print.
            EXPECT_FALSE(ours) << "we accepted " << canonical(*ours);
            ++refused;
        } else if (verdict == "SURROGATE") {
            // Has to be an assertion, since the next line reads the error. The message is checked
            // as well, so that a refusal for some unrelated reason does not pass as the known
            // difference.
            ASSERT_FALSE(ours);
            const std::string& message = ours.error().message();
            EXPECT_TRUE(message == "lone leading surrogate in hex escape" ||
                        message == "unexpected end of hex escape")
                << ours.error().to_string();
            ++refused;
        } else {
            ASSERT_TRUE(ours) << ours.error().to_string();
            EXPECT_EQ("OK " + canonical(*ours), verdict);
            ++accepted;
        }
    }
    // The corpus exercises both sides.
    EXPECT_GT(accepted, 250);
    // The corpus has 49 fixed and 500 generated texts, 549 in all, so both limits hold only with
    // 251 to 298 accepted. Changing the lists, the counts or the seed can move the total out of
    // that range.
    EXPECT_GT(refused, 250);
}

}  // namespace
}  // namespace common::json
