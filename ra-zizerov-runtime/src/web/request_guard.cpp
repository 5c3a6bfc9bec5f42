/*
 * Judges a request by its headers alone. The Host value is parsed strictly into one name and
 * compared with the names this server goes by, so a foreign name rebound to this machine does not
 * match; Origin and Sec-Fetch-Site show whether a page of another origin sent the request. The
 * guard's two names are set at construction and its checks change nothing.
 */
#include "web/request_guard.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>

namespace bv_gateway_runtime::web {
namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters alone, so the result does not depend on the locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A character of a registered host name (RFC 3986: unreserved, "%" of a
// percent-encoding, sub-delims), less the comma: a comma in Host is two
// values joined into one, as a proxy joins repeated header lines.
bool is_name_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
    return std::string_view("-._~%!$&'()*+;=").find(c) != std::string_view::npos;
}

// Empty, or a number that is a TCP port.
bool is_port(std::string_view port) {
    // Five digits keep the value at 99999 or less, so it cannot overflow: "65536" is read in full
    // and then refused.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

bool is_ip_literal(std::string_view text) {
    boost::system::error_code error;
    (void)boost::asio::ip::make_address(std::string(text), error);
    return !error;
}

}  // namespace

// The result is a view into `host`, whose text must outlive it. "[::1]:9130" gives the name "::1"
// and the rest ":9130".
std::optional<std::string_view> named_host(std::string_view host) {
    std::string_view name;
    std::string_view rest;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(1, close - 1);
        boost::system::error_code error;
        (void)boost::asio::ip::make_address_v6(std::string(name), error);
        if (error) return std::nullopt;
        rest = host.substr(close + 1);
    } else {
        // Split at the first colon: a bare "::1" leaves an empty name and the rest "::1", whose
        // ":1" is no port, so it is refused.
        const auto colon = host.find(':');
        name = host.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_name_character)) return std::nullopt;
        rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    }
    // The name may be empty here, as for "" or ":80"; host_allowed turns that down.
    if (rest.empty()) return name;
    if (rest.front() != ':' || !is_port(rest.substr(1))) return std::nullopt;
    return name;
}

RequestGuard::RequestGuard(std::string bind, std::string host_name)
    : bind_(std::move(bind)), host_name_(std::move(host_name)) {}

bool RequestGuard::host_allowed(std::optional<std::string_view> host) const {
    if (!host) return true;
    const auto name = named_host(*host);
    if (!name || name->empty()) return false;
    // Any address passes, not just this machine's: rebinding works through a host name, which an
    // address is not.
    if (is_ip_literal(*name)) return true;
    if (same_text_ignoring_case(*name, "localhost")) return true;
    if (!bind_.empty() && same_text_ignoring_case(*name, bind_)) return true;
    return !host_name_.empty() && same_text_ignoring_case(*name, host_name_);
}

bool RequestGuard::other_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                                std::optional<std::string_view> fetch_site) {
    // Asked first, because it decides even when Origin is absent.
    if (fetch_site && (same_text_ignoring_case(*fetch_site, "cross-site") ||
                       same_text_ignoring_case(*fetch_site, "same-site")))
        return true;
    if (!origin) return false;
    if (!host) return true;
    const std::string own = "http://" + std::string(*host);
    return !same_text_ignoring_case(*origin, own);
}

std::string machine_host_name() {
    // Zero-filled, with the last byte withheld from the call, so a truncated name still ends in a
    // null.
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
}

}  // namespace bv_gateway_runtime::web
