#include "common/number_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace common::number_text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NumberText, ShortestDebugAndCompactForms) {
    struct Case {
        double value;
        std::string shortest;
        std::string debug;
        std::string compact;
    };
    const Case cases[] = {
        {8.0, "8", "8.0", "8"},
        {2.5, "2.5", "2.5", "2.5"},
        {-0.0, "-0", "-0.0", "-0"},
        {0.0, "0", "0.0", "0"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
        {1e-4, "0.0001", "0.0001", "0.0001"},
        {1e-5, "0.00001", "1e-5", "1e-5"},
        {1.5e-7, "0.00000015", "1.5e-7", "1.5e-7"},
        {1e15, "1000000000000000", "1000000000000000.0", "1000000000000000"},
        {1e16, "10000000000000000", "1e16", "1e16"},
        {-1.25e20, "-125000000000000000000", "-1.25e20", "-1.25e20"},
        {1e300, "1" + std::string(300, '0'), "1e300", "1e300"},
        {std::numeric_limits<double>::denorm_min(), std::string("0.") + std::string(323, '0') + "5", "5e-324",
         "5e-324"},
        {kNaN, "NaN", "NaN", "NaN"},
        {kInf, "inf", "inf", "inf"},
        {-kInf, "-inf", "-inf", "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortest(c.value), c.shortest) << c.debug;
        EXPECT_EQ(debug(c.value), c.debug) << c.shortest;
        EXPECT_EQ(compact(c.value), c.compact) << c.shortest;
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(shortest(c.value).c_str(), nullptr), c.value) << "reads back";
            EXPECT_EQ(std::strtod(debug(c.value).c_str(), nullptr), c.value) << "reads back";
        }
    }
}

TEST(NumberText, FixedFormsRoundTiesToEvenAndPad) {
    struct Case {
        double value;
        int precision;
        Sign sign;
        int width;
        std::string expected;
    };
    const Case cases[] = {
        {0.5, 0, Sign::NegativeOnly, 0, "0"},
        {1.5, 0, Sign::NegativeOnly, 0, "2"},
        {2.5, 0, Sign::NegativeOnly, 0, "2"},
        {0.125, 2, Sign::NegativeOnly, 0, "0.12"},
        {2.675, 2, Sign::NegativeOnly, 0, "2.67"},  // 2.67499999...
        {1234.5678, 2, Sign::NegativeOnly, 8, " 1234.57"},
        {0.25, 2, Sign::NegativeOnly, 8, "    0.25"},
        {123456789.0, 2, Sign::NegativeOnly, 8, "123456789.00"},
        {1.5, 2, Sign::Always, 0, "+1.50"},
        {-1.5, 2, Sign::Always, 0, "-1.50"},
        {0.0, 2, Sign::Always, 0, "+0.00"},
        {-0.0, 2, Sign::Always, 0, "-0.00"},
        {-0.001, 2, Sign::NegativeOnly, 0, "-0.00"},
        {1e21, 0, Sign::NegativeOnly, 0, "1000000000000000000000"},
        {kNaN, 2, Sign::Always, 0, "NaN"},
        {kNaN, 2, Sign::NegativeOnly, 6, "   NaN"},
        {kInf, 2, Sign::Always, 0, "+inf"},
        {kInf, 0, Sign::NegativeOnly, 0, "inf"},
        {-kInf, 2, Sign::Always, 5, " -inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fixed(c.value, c.precision, c.sign, c.width), c.expected)
            << c.value << " ." << c.precision << " width " << c.width;
    }
}

TEST(NumberText, OptionalDebugForms) {
    EXPECT_EQ(debug(std::optional<std::uint64_t>(3)), "Some(3)");
    EXPECT_EQ(debug(std::optional<std::uint64_t>(18446744073709551615ULL)), "Some(18446744073709551615)");
    EXPECT_EQ(debug(std::optional<std::int64_t>(-7)), "Some(-7)");
    EXPECT_EQ(debug(std::optional<std::uint64_t>()), "None");
    EXPECT_EQ(debug(std::optional<double>(10.0)), "Some(10.0)");
    EXPECT_EQ(debug(std::optional<double>(1e-7)), "Some(1e-7)");
    EXPECT_EQ(debug(std::optional<double>(kNaN)), "Some(NaN)");
    EXPECT_EQ(debug(std::optional<double>()), "None");
}

}  // namespace
}  // namespace common::number_text
