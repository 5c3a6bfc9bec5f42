/*
 * Plays a time service and its network on a virtual clock, so that loss, spikes, hangs and closes
 * cost no real waiting. A connect logs itself, looks up the scripted server for its URL, sleeps
 * the scripted delay and returns a transport that passes each burst back to ping() with its own
 * session state. ping() works out all arrivals up front, sleeps once until the burst is over and
 * then sorts the pings into exchanges, failed and timed out. Random draws come from one seeded
 * generator, so adding or reordering a draw changes all later ones. The state has no lock and
 * relies on one thread running all the coroutines.
 */
#include "sync_test_support/sim_service.hpp"

#include <algorithm>
#include <cmath>

#include "bvtime_protocol/ping.hpp"
#include "common/broken_invariant.hpp"

namespace test_support {

using bvtime_sync::ConnectOutcome;
using bvtime_sync::EngineTransport;
using bvtime_sync::PingRoundResult;
using bvtime_sync::RawExchange;
using bvtime_sync::TransportError;
using bvtime_sync::TransportKind;

namespace {

// Shares ownership of the service, so a transport the engine still holds can ping after the test
// has let go of its pointer. The clock behind the service is a plain reference and must outlive
// both.
class SimTransport final : public bvtime_sync::TransportStandIn {
public:
    SimTransport(std::shared_ptr<SimService> service, std::string url, TransportKind kind,
                 std::shared_ptr<SimSession> session)
        : service_(std::move(service)), url_(std::move(url)), kind_(kind), session_(std::move(session)) {}

    TransportKind kind() const override { return kind_; }
    boost::asio::awaitable<PingRoundResult> ping_parallel(std::uint64_t count,
                                                          std::chrono::milliseconds timeout) override {
        co_return co_await service_->ping(url_, session_, count, timeout);
    }
    // Takes no virtual time and leaves the session state as it was.
    boost::asio::awaitable<void> shut_down() override {
        service_->note_shut_down(url_);
        co_return;
    }

private:
    std::shared_ptr<SimService> service_;
    std::string url_;
    TransportKind kind_;
    std::shared_ptr<SimSession> session_;
};

}  // namespace

// Both readings form the origin of the service's clock, so later steps of the host's wall clock do
// not move it.
SimService::SimService(VirtualClock& clock, SimPath path, std::uint64_t seed)
    : clock_(clock),
      path_(path),
      random_(seed),
      start_mono_(clock.source()->monotonic_ns()),
      start_real_(clock.source()->realtime_ns()) {}

// One level deep: with c set to b and b set to a, server_of(c) returns the entry for b, not for a.
void SimService::alias(const std::string& url, const std::string& same_as) {
    aliases_[url] = same_as;
}

// Creates a default server on first use. Map references stay valid when other entries are added,
// which ping() needs because it holds one across its sleeps.
SimServer& SimService::server_of(const std::string& url) {
    const auto alias = aliases_.find(url);
    return servers_[alias == aliases_.end() ? url : alias->second];
}

std::shared_ptr<const bvtime_sync::platform::TimeSource> SimService::time_source() const {
    return clock_.source();
}

boost::asio::awaitable<void> SimService::sleep(std::chrono::nanoseconds duration) {
    co_await clock_.sleep(duration);
}

// Elapsed time is added as an integer and just the drift goes through double, which keeps full
// precision. With 50 ppm, 10 s after the start adds 500,000 ns of drift.
std::int64_t SimService::service_time_at(std::int64_t mono_ns) const {
    const double elapsed = static_cast<double>(mono_ns - start_mono_);
    return start_real_ + path_.true_offset_ns + (mono_ns - start_mono_) +
           static_cast<std::int64_t>(std::llround(elapsed * path_.drift_ppm * 1e-6));
}

std::int64_t SimService::true_reference_ns() const {
    return service_time_at(clock_.now_ns());
}

// Matches by substring, so a part that occurs in several URLs returns the times of all of them in
// call order.
std::vector<double> SimService::connect_times(const std::string& url_part) const {
    std::vector<double> times;
    for (const auto& record : connects_)
        if (record.url.find(url_part) != std::string::npos) times.push_back(record.at_ms);
    return times;
}

std::vector<double> SimService::burst_times(const std::string& url_part) const {
    std::vector<double> times;
    for (const auto& record : bursts_)
        if (record.url.find(url_part) != std::string::npos) times.push_back(record.at_ms);
    return times;
}

// The certificate flag has no effect, as the simulation has no certificates.
boost::asio::awaitable<ConnectOutcome> SimService::connect_wt(std::string url, bool,
                                                              std::chrono::milliseconds timeout) {
    co_return co_await connect(std::move(url), TransportKind::WebTransport, timeout);
}

boost::asio::awaitable<ConnectOutcome> SimService::connect_ws(std::string url,
                                                              std::chrono::milliseconds timeout) {
    co_return co_await connect(std::move(url), TransportKind::WebSocket, timeout);
}

boost::asio::awaitable<ConnectOutcome> SimService::connect(std::string url, TransportKind kind,
                                                           std::chrono::milliseconds timeout) {
    // Logged before the outcome is known, so failed and hanging attempts count too.
    connects_.push_back(ConnectRecord{clock_.elapsed_ms(), url, kind});
    // Checked with count() because server_of() would insert the URL and make it known from then
    // on.
    const bool known = servers_.count(url) > 0 || aliases_.count(url) > 0;
    if (!known) {
        // Costs some virtual time, so a retry loop without a pause of its own still moves the
        // clock.
        co_await clock_.sleep(std::chrono::milliseconds(1));
        co_return TransportError::ConnectionFailed("no route to host");
    }
    // A copy, so changing the script during the sleep does not affect an attempt under way.
    const SimConnect how = kind == TransportKind::WebTransport ? server_of(url).wt : server_of(url).ws;
    // A delay equal to the timeout already counts as too late, and a scripted failure that slow
    // reports the timeout instead of its own error.
    if (how.outcome == SimConnect::Outcome::Hang || how.delay >= timeout) {
        co_await clock_.sleep(timeout);
        co_return TransportError::ConnectionFailed("connect timeout");
    }
    co_await clock_.sleep(how.delay);
    if (how.outcome == SimConnect::Outcome::Fail) co_return TransportError::ConnectionFailed(how.error);
    if (path_.asymmetry_per_session)
        server_of(url).session_asymmetry_ns =
            static_cast<std::int64_t>(std::uniform_real_distribution<double>(0.0, 1.0)(random_) *
                                      static_cast<double>(path_.asymmetry.count()));
    auto session = std::make_shared<SimSession>();
    // Taken after the delay, so sessions killed during the connect do not include this one. The
    // close time also counts from here.
    session->generation = server_of(url).generation;
    if (how.close_after) session->closes_at = clock_.now_ns() + how.close_after->count();
    session->pings_left = how.close_after_pings;
    auto transport = std::make_unique<SimTransport>(shared_from_this(), url, kind, std::move(session));
    co_return EngineTransport(std::move(transport));
}

// With a base delay of 10 ms and a share of 0.5 this gives 5 ms plus jitter. A mean of zero skips
// the draw, since the rate is its inverse.
std::int64_t SimService::one_way(double share) {
    double ns = static_cast<double>(path_.base_delay.count()) * share;
    if (path_.jitter_mean.count() > 0) {
        std::exponential_distribution<double> jitter(1.0 / static_cast<double>(path_.jitter_mean.count()));
        ns += jitter(random_);
    }
    return static_cast<std::int64_t>(ns);
}

// Each requested ping ends up in exactly one place: exchanges, failed or timed_out, so the three
// add up to count.
boost::asio::awaitable<PingRoundResult> SimService::ping(const std::string& url,
                                                         std::shared_ptr<SimSession> session, std::uint64_t count,
                                                         std::chrono::milliseconds timeout) {
    PingRoundResult result;
    SimServer& server = server_of(url);
    bursts_.push_back(BurstRecord{clock_.elapsed_ms(), url, count});
    if (server.breaks) throw common::LockPoisoned("sim quality", "sim quality");
    // A muted burst is used up even when its session turns out to be closed.
    const bool muted = server.mute_bursts > 0;
    if (muted) --server.mute_bursts;
    const std::uint64_t generation = session->generation;
    const std::optional<std::int64_t> closes_at = session->closes_at;
    // A session already closed fails the whole burst without any time passing.
    if (server.generation != generation || (closes_at && *closes_at <= clock_.now_ns()) ||
        session->pings_left == std::optional<std::uint64_t>(0)) {
        result.failed = count;
        result.closed = true;
        co_return result;
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Reply {
        std::int64_t arrives;  // monotonic
        RawExchange exchange;
        bool malformed;
    };
    std::vector<Reply> replies;
    const std::int64_t sent = clock_.now_ns();
    const std::int64_t t1 = clock_.source()->realtime_ns();
    for (std::uint64_t i = 0; i < count; ++i) {
        if (session->pings_left == std::optional<std::uint64_t>(0)) break;
        // Lost pings are numbered too: with malformed_every 3, the third ping is malformed even if
        // the second was lost.
        const unsigned number = ++server.pings;
        // A lost ping does not use up pings_left, which counts answers.
        if (muted || server.silent || unit(random_) < path_.loss) continue;
        if (session->pings_left) --*session->pings_left;
        const double asym = path_.asymmetry_per_session
                                ? static_cast<double>(server.session_asymmetry_ns)
                                : unit(random_) * static_cast<double>(path_.asymmetry.count());
        // Moves delay from one direction to the other: 10 ms in all with an asymmetry of 4 ms
        // gives 7 ms up and 3 ms down, an offset error of 2 ms. Once down reaches its floor of
        // zero, the round trip grows instead.
        std::int64_t up = one_way(0.5) + static_cast<std::int64_t>(asym / 2);
        std::int64_t down = one_way(0.5) - static_cast<std::int64_t>(asym / 2);
        down = std::max<std::int64_t>(down, 0);
        if (unit(random_) < path_.spike_probability) up += path_.spike.count();
        const std::int64_t t2 = service_time_at(sent + up);
        const std::int64_t t3 = t2 + 20'000;
        Reply reply{sent + up + 20'000 + down, RawExchange{t1, t2, t3, 0, server.region}, false};
        // Puts t2 20 µs after t3.
        if (server.insane_every && number % server.insane_every == 0)
            std::swap(reply.exchange.t2, reply.exchange.t3);
        reply.malformed = server.malformed_every && number % server.malformed_every == 0;
        replies.push_back(reply);
    }
    std::sort(replies.begin(), replies.end(),
              [](const Reply& a, const Reply& b) { return a.arrives < b.arrives; });
    const std::int64_t deadline = sent + std::chrono::nanoseconds(timeout).count();
    std::int64_t last = sent;
    std::uint64_t answered = 0;
    for (const auto& reply : replies)
        if (reply.arrives <= deadline) last = std::max(last, reply.arrives);
    // A server that has given its last answer closes the session at once:
    // the close reaches the client behind that reply.
    const bool closes_in_burst = session->pings_left == std::optional<std::uint64_t>(0);
    // The burst ends with its last reply if no ping is left open, otherwise at the deadline: three
    // of four replies within 12 ms still wait out a timeout of 1000 ms.
    const bool all_in = (closes_in_burst || replies.size() == count) &&
                        (replies.empty() || replies.back().arrives <= deadline);
    const std::int64_t ends = all_in ? last : deadline;
    if (closes_at && *closes_at < ends) {
        // A close before the burst is over loses the whole burst.
        co_await clock_.sleep(std::chrono::nanoseconds(*closes_at - sent));
        result.failed = count;
        result.closed = true;
        co_return result;
    }
    co_await clock_.sleep(std::chrono::nanoseconds(ends - sent));
    // The sessions may have been killed during the sleep, which loses replies that had already
    // arrived.
    if (server.generation != generation) {
        result.failed = count;
        result.closed = true;
        co_return result;
    }
    const std::int64_t real_now = clock_.source()->realtime_ns();
    const std::int64_t mono_now = clock_.now_ns();
    for (auto& reply : replies) {
        if (reply.arrives > deadline) continue;
        ++answered;
        if (reply.malformed) {
            ++result.failed;
            continue;
        }
        // Dates the reply back to its arrival: one that came 988 ms before the end gets the wall
        // time now minus 988 ms. A wall clock step during the burst therefore shows in t4 but not
        // in t1.
        reply.exchange.t4 = real_now - (mono_now - reply.arrives);
        result.exchanges.push_back(reply.exchange);
    }
    if (closes_in_burst) {
        result.failed += count - answered;
        result.closed = true;
    } else {
        result.timed_out = count - answered;
    }
    co_return result;
}

}  // namespace test_support
