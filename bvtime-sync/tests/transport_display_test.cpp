/*
 * Pins the exact text of transport kinds and errors, since a changed word would alter what users
 * of these types print. Values go through both fmt and an output stream, and the two must agree;
 * errors are also checked through to_string.
 */
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bvtime_sync/transport/error.hpp"
#include "bvtime_sync/transport/kind.hpp"

namespace bvtime_sync {
namespace {

TEST(TransportDisplay, KindsShowTheirNames) {
    EXPECT_EQ(fmt::format("{}", TransportKind::WebSocket), "WebSocket");
    EXPECT_EQ(fmt::format("{}", TransportKind::WebTransport), "WebTransport");
    std::ostringstream os;
    os << TransportKind::WebTransport;
    EXPECT_EQ(os.str(), "WebTransport");
}

TEST(TransportDisplay, ErrorsShowTheirFixedTexts) {
    struct Case {
        TransportError error;
        TransportError::Kind kind;
        std::string text;
    };
    // An empty detail keeps the separator, so that text ends in a colon and a space. The braces in
    // "reset by peer {}" must come out unchanged, which fails if a detail is ever used as a format
    // string.
    const Case cases[] = {
        {TransportError::ConnectionFailed("connect timeout"), TransportError::Kind::ConnectionFailed,
         "connection failed: connect timeout"},
        {TransportError::ConnectionFailed(""), TransportError::Kind::ConnectionFailed, "connection failed: "},
        {TransportError::SendFailed("broken pipe"), TransportError::Kind::SendFailed,
         "send failed: broken pipe"},
        {TransportError::ReceiveFailed("reset by peer {}"), TransportError::Kind::ReceiveFailed,
         "receive failed: reset by peer {}"},
        {TransportError::Timeout(), TransportError::Kind::Timeout, "timeout"},
        {TransportError::ConnectionClosed(), TransportError::Kind::ConnectionClosed, "connection closed"},
        {TransportError::InvalidResponse(), TransportError::Kind::InvalidResponse, "invalid response"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        std::ostringstream os;
        os << c.error;
        EXPECT_EQ(os.str(), c.text);
    }
    EXPECT_EQ(TransportError::SendFailed("x").detail(), "x");
    // Kinds built without a detail report an empty one.
    EXPECT_EQ(TransportError::Timeout().detail(), "");
    // The details are equal here, so the kind alone must make the errors differ.
    EXPECT_NE(TransportError::SendFailed("x"), TransportError::ReceiveFailed("x"));
}

}  // namespace
}  // namespace bvtime_sync
