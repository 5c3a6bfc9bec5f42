/*
 * Checks the written forms of a GatewayConfig: the TOML text from to_toml and save, and the JSON
 * from serialize. One test saves configurations to disk, has Python read them back and compares
 * the result with serialize; the others compare exact text or expect a refusal. They mostly start
 * from normalised_defaults and change only the fields under test, so the expected texts also pin
 * the default values.
 */
#include <string>

#include <gtest/gtest.h>

#include "bv_gateway_runtime/config/file.hpp"
#include "bv_gateway_runtime/config/toml_form.hpp"
#include "config_test_support.hpp"

namespace bv_gateway_runtime {
namespace {

using config_test::everything_set;
using nlohmann::json;
using std::nullopt;

GatewayConfig normalised_defaults() {
    GatewayConfig config;
    config.authority.url = "wss://a.example";
    return config;
}

// What a saved file holds, read by an independent TOML reader, must be the
// same keys and values as the JSON form (which has the same omissions).
TEST(ConfigTomlWriter, SavedFilesReadTheSameInTomllib) {
    GatewayConfig max_port = normalised_defaults();
    max_port.web.port = 65535;
    for (const GatewayConfig& config : {everything_set(), normalised_defaults(), max_port}) {
        // Each configuration gets its own directory, so no pass can read a file left by the one
        // before.
        test_support::TempDir dir;
        const auto path = dir / "config.toml";
        ASSERT_TRUE(config::save(path, config).ok());
        // A file Python rejects comes back as null, which never equals the serialized object, so
        // the comparison fails too and prints the file's text.
        EXPECT_EQ(config_test::parse_with_tomllib(path), config.serialize()) << config_test::read_file(path);
    }
}

TEST(ConfigTomlWriter, DeclaredOrderAndEmptySections) {
    GatewayConfig config = normalised_defaults();
    config.authority.token = "t";
    // An absent value writes no key, while an empty one does: the Ltc output keeps device = "" but
    // has no line for its nullopt.
    config.outputs = {Output{Output::Mtc{nullopt, "V", nullopt}}, Output{Output::Ltc{"", nullopt, false}}};
    auto text = config::to_toml(config);
    ASSERT_TRUE(text.ok());
    // Comparing whole text is what checks order, since parsed JSON objects sort their keys. It
    // also shows that [midi] keeps its header with nothing under it.
    EXPECT_EQ(*text,
              "mode = \"generate\"\n"
              "\n[authority]\n"
              "url = \"wss://a.example\"\n"
              "token = \"t\"\n"
              "display_id = \"\"\n"
              "connector_id = \"ra-zizerov\"\n"
              "heartbeat_s = 10\n"
              "\n[[outputs]]\n"
              "kind = \"mtc\"\n"
              "virtual_port = \"V\"\n"
              "\n[[outputs]]\n"
              "kind = \"ltc\"\n"
              "device = \"\"\n"
              "differential = false\n"
              "\n[midi]\n"
              "\n[audio]\n"
              "differential_output = false\n"
              "\n[bvtime]\n"
              "config_plane = true\n"
              "skip_cert_verify = false\n"
              "manual_clock = false\n"
              "\n[consume]\n"
              "timecode_offset_ms = 0\n"
              "\n[web]\n"
              "enabled = true\n"
              "bind = \"127.0.0.1\"\n"
              "port = 9130\n");
}

TEST(ConfigTomlWriter, RefusesWhatTomlCannotHold) {
    GatewayConfig heartbeat = normalised_defaults();
    // TOML integers are handled as signed 64-bit, and this is 2^63, one above the largest;
    // everything_set holds that largest value, 2^63 - 1, and is saved.
    heartbeat.authority.heartbeat_s = 9223372036854775808u;
    GatewayConfig offset = normalised_defaults();
    offset.consume.timecode_offset_ms = 18446744073709551615u;
    for (const auto& config : {heartbeat, offset}) {
        auto text = config::to_toml(config);
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().one_line(), "out-of-range value for u64 type");
    }

    GatewayConfig broken = normalised_defaults();
    // The byte 0xC3 opens a two-byte UTF-8 sequence, but the string ends there, so the text is not
    // valid UTF-8.
    broken.authority.display_id = "bad \xc3";
    EXPECT_FALSE(config::to_toml(broken).ok());
}

TEST(ConfigJsonWriter, OmitsAbsentValuesAndPrintsKeysAlphabetically) {
    GatewayConfig config = normalised_defaults();
    config.outputs = {Output{Output::Mtc{"P", nullopt, nullopt}}};
    // Present but empty, so midi_in must appear as "", unlike the two nullopt fields of the output
    // above.
    config.midi.midi_in = "";
    EXPECT_EQ(
        config.serialize().dump(),
        R"({"audio":{"differential_output":false},)"
        R"("authority":{"connector_id":"ra-zizerov","display_id":"","heartbeat_s":10,"url":"wss://a.example"},)"
        R"("bvtime":{"config_plane":true,"manual_clock":false,"skip_cert_verify":false},)"
        R"("consume":{"timecode_offset_ms":0},"midi":{"midi_in":""},"mode":"generate",)"
        R"("outputs":[{"kind":"mtc","port":"P"}],)"
        R"("web":{"bind":"127.0.0.1","enabled":true,"port":9130}})");

    GatewayConfig big = normalised_defaults();
    big.consume.timecode_offset_ms = 18446744073709551615u;
    // JSON carries the full unsigned range, so the 2^64 - 1 that to_toml refuses is printed here
    // digit for digit.
    EXPECT_EQ(big.serialize()["consume"]["timecode_offset_ms"].dump(), "18446744073709551615");
    EXPECT_FALSE(normalised_defaults().serialize().contains("outputs"));
}

}  // namespace
}  // namespace bv_gateway_runtime
