/*
 * Checks the conversions between Value and nlohmann::json in both directions. One document is
 * parsed, converted, inspected and converted back; small cases then cover duplicate keys and
 * integers of either sign.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "common/json.hpp"
#include "common/json/nlohmann.hpp"

namespace common::json {
namespace {

TEST(JsonNlohmann, ConvertsBothWaysKeepingNumberKinds) {
    auto v = parse(
        R"({"u":18446744073709551615,"i":-9223372036854775808,"d":-0.0,"s":"é","a":[null,true],"o":{}})");
    ASSERT_TRUE(v);
    const nlohmann::json n = to_nlohmann(*v);
    EXPECT_TRUE(n["u"].is_number_unsigned());
    EXPECT_EQ(n["u"].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_TRUE(n["i"].is_number_integer());
    EXPECT_TRUE(n["d"].is_number_float());
    // -0.0 compares equal to 0.0, so only the sign bit shows that the sign survived.
    EXPECT_TRUE(std::signbit(n["d"].get<double>()));
    // nlohmann's objects print their keys in alphabetical order.
    EXPECT_EQ(
        n.dump(),
        R"({"a":[null,true],"d":-0.0,"i":-9223372036854775808,"o":{},"s":"é","u":18446744073709551615})");

    const Value back = from_nlohmann(n);
    const Object& members = *back.if_object();
    ASSERT_EQ(members.size(), 6u);
    // The text began with "u"; "a" comes first here because nlohmann's sorted order carries over.
    EXPECT_EQ(members[0].key, "a");
    EXPECT_EQ(*back.find("u"), Value::u64(18446744073709551615u));
    // Written as a subtraction because 9223372036854775808 by itself does not fit a signed 64-bit
    // integer.
    EXPECT_EQ(*back.find("i"), Value::i64(-9223372036854775807 - 1));
    EXPECT_EQ(*back.find("s"), Value::string("é"));
}

TEST(JsonNlohmann, DuplicatesKeepTheLastAndBuiltIntegersNormalise) {
    auto v = parse(R"({"k":1,"k":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(to_nlohmann(*v).dump(), R"({"k":2})");
    // An integer built as signed but not negative reads back as the reader holds it.
    EXPECT_EQ(from_nlohmann(nlohmann::json(std::int64_t{5})).kind(), Kind::Unsigned);
    EXPECT_EQ(from_nlohmann(nlohmann::json(std::int64_t{-5})).kind(), Kind::Signed);
    EXPECT_EQ(Value::i64(5).kind(), Kind::Unsigned);
}

}  // namespace
}  // namespace common::json
