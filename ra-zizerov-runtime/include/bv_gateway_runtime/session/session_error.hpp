#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace bv_gateway_runtime::session {

// The error that ended an authority connection (or its opening), with what
// the reconnect loops decide on. The chain is what the log and the monitor
// show; the kind is never read back out of it.
class SessionError {
public:
    enum class Kind : std::uint8_t {
        Failed,            // anything else
        HandshakeRefused,  // the authority answered the opening handshake with an HTTP status
        InputClosed,       // the observation source closed (consume mode)
    };

    static SessionError failed(common::Error error) { return {Kind::Failed, 0, std::move(error)}; }
    static SessionError handshake_refused(unsigned status, common::Error error) {
        return {Kind::HandshakeRefused, status, std::move(error)};
    }
    static SessionError input_closed(common::Error error) { return {Kind::InputClosed, 0, std::move(error)}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const common::Error& error() const& noexcept { return error_; }
    [[nodiscard]] common::Error&& error() && noexcept { return std::move(error_); }
    [[nodiscard]] std::string one_line() const { return error_.one_line(); }

    // The HTTP status of a refused handshake.
    [[nodiscard]] std::optional<unsigned> refused_status() const {
        if (kind_ != Kind::HandshakeRefused) return std::nullopt;
        return status_;
    }

    // Wraps the error in an outer context phrase; the kind stays.
    [[nodiscard]] SessionError context(std::string outer) && {
        error_ = std::move(error_).context(std::move(outer));
        return std::move(*this);
    }

private:
    SessionError(Kind kind, unsigned status, common::Error error)
        : kind_(kind), status_(status), error_(std::move(error)) {}

    Kind kind_;
    unsigned status_;
    common::Error error_;
};

}  // namespace bv_gateway_runtime::session
