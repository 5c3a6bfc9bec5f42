// The HTTP/3 pieces of the WebTransport client: varints, frames and
// capsules, settings, header blocks and URLs.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/wt/h3_frames.hpp"
#include "transport/wt/https_url.hpp"
#include "transport/wt/qpack_fields.hpp"
#include "transport/wt/varint.hpp"

namespace {

using namespace bvtime_sync::transport::wt;

// Building the string from a list keeps zero bytes, where a string made from a literal would end
// at the first one. The cast lets values above 0x7f be written as plain ints.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

TEST(WtWireTest, VarintsUseTheShortestFormAndRoundTrip) {
    struct Case {
        std::uint64_t value;
        std::string encoded;
    };
    // The top two bits of the first byte select a length of 1, 2, 4 or 8 bytes, which leaves 6,
    // 14, 30 or 62 bits for the value. The cases sit on both sides of each step: 63 fits in one
    // byte, while 64 needs two and becomes 0x40 0x40, the first 0x40 being the length mark and the
    // second the value.
    const std::vector<Case> cases = {
        {0, bytes({0x00})},
        {63, bytes({0x3f})},
        {64, bytes({0x40, 0x40})},
        {16383, bytes({0x7f, 0xff})},
        {16384, bytes({0x80, 0x00, 0x40, 0x00})},
        {(1u << 30) - 1, bytes({0xbf, 0xff, 0xff, 0xff})},
        {1u << 30, bytes({0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00})},
        {kVarintMax, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::string out;
        append_varint(out, c.value);
        EXPECT_EQ(out, c.encoded);
        const auto decoded = decode_varint(as_bytes(c.encoded));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->value, c.value);
        EXPECT_EQ(decoded->length, c.encoded.size());
        // One byte short is incomplete, never a smaller value.
        EXPECT_FALSE(decode_varint(as_bytes(c.encoded).first(c.encoded.size() - 1)).has_value());
    }
}

// Feeds two units one byte at a time, the worst case for a reader that must wait for the rest of a
// type, length or payload.
TEST(WtWireTest, FramesComeOutWholeHoweverTheBytesArrive) {
    std::string stream;
    append_tlv(stream, kFrameHeaders, "abc");
    append_tlv(stream, kCapsuleCloseSession, std::string(300, 'x'));  // two-byte type and length
    TlvReader reader;
    std::vector<Tlv> units;
    for (char byte : stream) {
        reader.append(as_bytes(std::string_view(&byte, 1)));
        // One call per byte is enough, since a single byte can complete at most one unit. Until
        // then next succeeds with an empty optional; an incomplete unit is not an error.
        auto next = reader.next();
        ASSERT_TRUE(next.ok());
        if (*next) units.push_back(**next);
    }
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].type, kFrameHeaders);
    EXPECT_EQ(units[0].payload, "abc");
    EXPECT_EQ(units[1].type, kCapsuleCloseSession);
    EXPECT_EQ(units[1].payload.size(), 300u);
    // No bytes may remain, or they would be taken for the start of the next unit.
    EXPECT_TRUE(reader.empty());
}

TEST(WtWireTest, AFrameAnnouncedLargerThanTheLimitIsAnError) {
    std::string header;
    append_varint(header, kFrameData);
    // With a limit of 65,536 bytes this announces 65,537. No payload follows, so the error has to
    // come from the length alone, before anything that large is buffered.
    append_varint(header, kMaxFramePayload + 1);
    TlvReader reader;
    reader.append(as_bytes(header));
    const auto next = reader.next();
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().message(), "frame of 65537 bytes is too large");
}

TEST(WtWireTest, StreamTypeThenFramesOnAUnidirectionalStream) {
    std::string stream;
    append_varint(stream, kStreamControl);
    stream += encode_settings_frame(webtransport_settings());
    TlvReader reader;
    reader.append(as_bytes(stream));
    // The stream type is a bare varint with no length after it. It has to be taken before next is
    // called, otherwise it would be read as a frame type and every later boundary would be wrong.
    EXPECT_EQ(reader.take_varint(), kStreamControl);
    auto frame = reader.next();
    ASSERT_TRUE(frame.ok() && frame->has_value());
    EXPECT_EQ((*frame)->type, kFrameSettings);
    const auto settings = decode_settings_payload((*frame)->payload);
    ASSERT_TRUE(settings.ok());
    EXPECT_EQ(*settings, webtransport_settings());
}

TEST(WtWireTest, MalformedSettingsAreRefused) {
    std::string truncated;
    // An identifier without its value.
    append_varint(truncated, kSettingH3Datagram);
    EXPECT_EQ(decode_settings_payload(truncated).error().message(), "truncated SETTINGS frame");
    std::string repeated;
    // Both entries carry the same value, so the repetition itself is what gets refused.
    for (int i = 0; i < 2; ++i) {
        append_varint(repeated, kSettingH3Datagram);
        append_varint(repeated, 1);
    }
    EXPECT_EQ(decode_settings_payload(repeated).error().message(), "SETTINGS frame repeats an identifier");
}

TEST(WtWireTest, PeerSettingsMustOfferConnectDatagramsAndWebTransport) {
    struct Case {
        const char* name;
        Settings settings;
        std::optional<std::string> missing;
    };
    // An empty result means nothing is missing. Otherwise the first gap is named, in the order
    // extended CONNECT, datagrams, WebTransport, which is why the empty settings report only
    // CONNECT. Draft identifiers count as much as the final ones. A setting that is present with
    // value 0 counts as not offered, for CONNECT as well as for sessions.
    const std::vector<Case> cases = {
        {"all, final identifiers",
         {{kSettingEnableConnectProtocol, 1}, {kSettingH3Datagram, 1}, {kSettingWebTransportMaxSessions, 4}},
         std::nullopt},
        {"draft identifiers",
         {{kSettingEnableConnectProtocol, 1},
          {kSettingH3DatagramDraft04, 1},
          {kSettingEnableWebTransportDraft02, 1}},
         std::nullopt},
        {"draft-07 sessions",
         {{kSettingEnableConnectProtocol, 1},
          {kSettingH3Datagram, 1},
          {kSettingWebTransportMaxSessionsDraft07, 1}},
         std::nullopt},
        {"plain HTTP/3", {}, "the server does not offer extended CONNECT"},
        {"extended CONNECT turned off",
         {{kSettingEnableConnectProtocol, 0}, {kSettingH3Datagram, 1}},
         "the server does not offer extended CONNECT"},
        {"no datagrams",
         {{kSettingEnableConnectProtocol, 1}, {kSettingEnableWebTransportDraft02, 1}},
         "the server does not offer HTTP datagrams"},
        {"no WebTransport",
         {{kSettingEnableConnectProtocol, 1}, {kSettingH3Datagram, 1}},
         "the server does not offer WebTransport"},
        {"zero sessions",
         {{kSettingEnableConnectProtocol, 1}, {kSettingH3Datagram, 1}, {kSettingWebTransportMaxSessions, 0}},
         "the server does not offer WebTransport"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(missing_webtransport_support(c.settings), c.missing);
    }
}

TEST(WtWireTest, HeaderBlocksRoundTripThroughQpackWithoutADynamicTable) {
    QpackCodec codec;
    const HeaderFields fields = {
        {":method", "CONNECT"}, {":protocol", "webtransport"},
        {":scheme", "https"},   {":authority", "example.test:4433"},
        {":path", "/ping?x=1"}, {"sec-webtransport-http3-draft02", "1"},
    };
    auto frame = codec.headers_frame(0, fields);
    ASSERT_TRUE(frame.ok());
    TlvReader reader;
    reader.append(as_bytes(*frame));
    auto unit = reader.next();
    ASSERT_TRUE(unit.ok() && unit->has_value());
    EXPECT_EQ((*unit)->type, kFrameHeaders);
    // The decoder gets the payload alone; the reader has already removed the frame's type and
    // length. Both calls name stream 0, as the block was encoded for it.
    const auto decoded = codec.decode(0, (*unit)->payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, fields);
    // A malformed block must come back as an error, here on a different stream from the one just
    // decoded.
    EXPECT_FALSE(codec.decode(4, "\xff\xff\xff").ok());
}

TEST(WtWireTest, OnlyHttpsUrlsWithAHostAreUsable) {
    struct Case {
        std::string text;
        std::string host;
        unsigned port;
        std::string authority;
        std::string path;
        std::string error;  // empty when the URL parses
    };
    // The path includes the query but not the fragment, and an empty path becomes "/", so
    // "?x=1#frag" gives "/?x=1". The authority leaves out a port that was not written and keeps
    // the brackets of an IPv6 host, which host itself drops. The scheme matches in upper case too.
    // Ports run from 1 to 65535 and the whole text must be a number, so 0, 65536 and 44x are
    // refused.
    const std::vector<Case> cases = {
        {"https://time.example/ping", "time.example", 443, "time.example", "/ping", ""},
        {"HTTPS://time.example:4433", "time.example", 4433, "time.example:4433", "/", ""},
        {"https://time.example?x=1#frag", "time.example", 443, "time.example", "/?x=1", ""},
        {"https://[::1]:4433/wt?x=1#frag", "::1", 4433, "[::1]:4433", "/wt?x=1", ""},
        {"http://time.example/ping", "", 0, "", "",
         "unsupported URL scheme 'http' (WebTransport needs https)"},
        {"time.example/ping", "", 0, "", "", "invalid URL: time.example/ping"},
        {"https:///ping", "", 0, "", "", "URL has no host: https:///ping"},
        {"https://time.example:0/", "", 0, "", "", "invalid port number: 0"},
        {"https://time.example:65536/", "", 0, "", "", "invalid port number: 65536"},
        {"https://time.example:44x/", "", 0, "", "", "invalid port number: 44x"},
        {"https://user@time.example/", "", 0, "", "", "URL with user information"},
        {"https://[::1/", "", 0, "", "", "invalid URL host: [::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto url = parse_https_url(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(url.ok());
            EXPECT_EQ(url.error().message(), c.error);
            // The other fields of a failing case are placeholders, and there is no URL to compare
            // them with.
            continue;
        }
        ASSERT_TRUE(url.ok()) << url.error().message();
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->authority, c.authority);
        EXPECT_EQ(url->path, c.path);
    }
}

}  // namespace
