#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace bvtime_sync::transport::wt {

// HTTP/3 frame types.
inline constexpr std::uint64_t kFrameData = 0x00;
inline constexpr std::uint64_t kFrameHeaders = 0x01;
inline constexpr std::uint64_t kFrameSettings = 0x04;
inline constexpr std::uint64_t kFrameGoaway = 0x07;

// Unidirectional stream types.
inline constexpr std::uint64_t kStreamControl = 0x00;
inline constexpr std::uint64_t kStreamQpackEncoder = 0x02;
inline constexpr std::uint64_t kStreamQpackDecoder = 0x03;

// Settings identifiers. Browsers and servers announce WebTransport through
// the identifiers of several drafts at once; we send them all and accept any.
inline constexpr std::uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;
inline constexpr std::uint64_t kSettingH3DatagramDraft04 = 0xffd277;
inline constexpr std::uint64_t kSettingEnableWebTransportDraft02 = 0x2b603742;
inline constexpr std::uint64_t kSettingWebTransportMaxSessionsDraft07 = 0xc671706a;
inline constexpr std::uint64_t kSettingWebTransportMaxSessions = 0x14e9cd29;

// Capsules on a WebTransport session's CONNECT stream.
inline constexpr std::uint64_t kCapsuleCloseSession = 0x2843;
inline constexpr std::uint64_t kCapsuleDrainSession = 0x78ae;

// HTTP/3 error codes used when closing.
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kH3FrameError = 0x106;
inline constexpr std::uint64_t kH3SettingsError = 0x109;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;
inline constexpr std::uint64_t kH3RequestCancelled = 0x10c;

// The largest frame or capsule we accept; ours are a few hundred bytes.
inline constexpr std::size_t kMaxFramePayload = 64 * 1024;

using Settings = std::map<std::uint64_t, std::uint64_t>;

// One type-length-value unit: an HTTP/3 frame or a capsule (both share the
// layout varint type, varint length, payload).
struct Tlv {
    std::uint64_t type;
    std::string payload;
};

// Collects the bytes of one stream as they arrive and hands out whole units.
class TlvReader {
public:
    void append(std::span<const std::uint8_t> bytes);
    // The next whole unit, none while it is incomplete, or an error when the
    // stream announces a unit larger than kMaxFramePayload.
    common::Result<std::optional<Tlv>> next();
    // Takes one leading varint (a unidirectional stream's type); none while
    // incomplete.
    std::optional<std::uint64_t> take_varint();
    [[nodiscard]] bool empty() const { return buffer_.size() == consumed_; }

private:
    void compact();

    std::string buffer_;
    std::size_t consumed_ = 0;
};

void append_tlv(std::string& out, std::uint64_t type, std::string_view payload);
std::string encode_settings_frame(const Settings& settings);
common::Result<Settings> decode_settings_payload(std::string_view payload);

// The settings a WebTransport peer announces: extended CONNECT, HTTP
// datagrams (final and draft identifiers) and WebTransport itself (the
// drafts' identifiers); QPACK without a dynamic table.
Settings webtransport_settings();

// Why a peer's settings cannot carry a WebTransport session; none when they can.
std::optional<std::string> missing_webtransport_support(const Settings& peer);

}  // namespace bvtime_sync::transport::wt
