#include "web/request_guard.hpp"

#include <unistd.h>

#include <array>

#include <boost/asio/ip/address.hpp>

namespace bv_gateway_runtime::web {
namespace {

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The host part of a Host header: "[v6]" without its brackets, else the text
// before a ":port". None when the text is not of that shape.
std::optional<std::string_view> host_part(std::string_view host) {
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const auto rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
        return host.substr(1, close - 1);
    }
    const auto colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) {
        return std::nullopt;  // an IPv6 literal must be bracketed
    }
    return host.substr(0, colon);
}

bool is_ip_literal(std::string_view text) {
    boost::system::error_code error;
    (void)boost::asio::ip::make_address(std::string(text), error);
    return !error;
}

}  // namespace

RequestGuard::RequestGuard(std::string bind, std::string host_name)
    : bind_(std::move(bind)), host_name_(std::move(host_name)) {}

bool RequestGuard::host_allowed(std::optional<std::string_view> host) const {
    if (!host) return true;
    const auto name = host_part(*host);
    if (!name || name->empty()) return false;
    if (is_ip_literal(*name)) return true;
    if (same_text_ignoring_case(*name, "localhost")) return true;
    if (!bind_.empty() && same_text_ignoring_case(*name, bind_)) return true;
    return !host_name_.empty() && same_text_ignoring_case(*name, host_name_);
}

bool RequestGuard::other_origin(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                                std::optional<std::string_view> fetch_site) {
    if (fetch_site && (same_text_ignoring_case(*fetch_site, "cross-site") ||
                       same_text_ignoring_case(*fetch_site, "same-site")))
        return true;
    if (!origin) return false;
    if (!host) return true;
    const std::string own = "http://" + std::string(*host);
    return !same_text_ignoring_case(*origin, own);
}

std::string machine_host_name() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return {};
    return std::string(name.data());
}

}  // namespace bv_gateway_runtime::web
