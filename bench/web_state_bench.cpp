// GET /api/state at 200 requests/s on one kept-alive connection while an
// output rolls on a null MIDI sink: request latency and the emitter's send
// jitter, against the same run without requests.
//
//   web_state_bench --benchmark_filter='StateUnderLoad/60'
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bv_gateway_runtime/clock/manual_clock.hpp"
#include "bv_gateway_runtime/emitter.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "bv_gateway_runtime/web/server.hpp"

namespace {

using namespace bv_gateway_runtime;
using Clock = std::chrono::steady_clock;

// Each run assembles an engine with one MTC leg, a session view that exposes it, a page on a
// loopback port and an emitter thread playing into a null sink. The benchmark thread then either
// sends requests on a fixed schedule or sleeps until the deadline. Page and emitter share the
// engine and clock, so the jitter figures can show what requests cost the sends. The emitter is
// stopped and joined before the statistics are read.
bv_gateway_core::OutputTimelineStart rolling_start(std::int64_t ref_ms) {
    bv_gateway_core::OutputTimelineStart start;
    start.schema = 1;
    start.display_id = "display";
    start.output_seq = 1;
    start.output.output_id = "out";
    start.anchor.timeline_id = "tl";
    start.anchor.timeline_kind = bv_gateway_core::TimelineKind::ShowRelative;
    start.anchor.brenovalt_reference_time_ms = ref_ms;
    start.anchor.timeline_position_ms = 0;
    start.anchor.timeline_rate = 1.0;
    start.anchor.state = bv_gateway_core::AnchorState::Playing;
    start.preroll_ms = 0;
    return start;
}

// One GET on a kept-alive socket; false when the exchange failed.
bool get_state(int fd) {
    static const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A partial send counts as a failure. MSG_NOSIGNAL turns a write to a closed connection into
    // an error return instead of a SIGPIPE that would end the process.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    std::string reply;
    char chunk[8192];
    std::size_t header_end = std::string::npos;
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // 0 means the server closed the connection; a negative value is an error, including the
        // receive timeout set in connect_loopback.
        if (n <= 0) return false;
        reply.append(chunk, static_cast<std::size_t>(n));
        // The header is parsed once, when its blank line has arrived. With that line at offset 100
        // and a Content-Length of 250, the whole reply is 100 + 4 + 250 = 354 bytes; 16 is the
        // length of the searched text.
        if (header_end == std::string::npos) {
            header_end = reply.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            const auto at = reply.find("Content-Length: ");
            if (at == std::string::npos) return false;
            total = header_end + 4 + std::stoul(reply.substr(at + 16));
        }
        // The body must be read to its end, or the rest would turn up at the start of the next
        // reply on this socket.
        if (reply.size() >= total) return true;
    }
}

// Returns a connected socket that the caller must close, or -1. The 5 s limit keeps a silent
// server from blocking recv forever.
int connect_loopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Works on its own copy, since it sorts. The index is rounded down: for 1,000 values and p = 0.99,
// 0.99 * 999 = 989.01 picks index 989. No values give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

boost::asio::awaitable<std::optional<common::Result<boost::asio::ip::tcp::endpoint>>> start_page(
    std::shared_ptr<Shared> shared) {
    // Port 0 lets the system choose a free port, which the caller reads from the returned
    // endpoint.
    co_return co_await web::start(std::move(shared), "127.0.0.1", 0);
}

void StateUnderLoad(benchmark::State& state) {
    const auto seconds = std::chrono::seconds(state.range(0));
    const bool loaded = state.range(1) != 0;
    for (auto _ : state) {
        Executor executor;
        auto shared = std::make_shared<Shared>("/nonexistent/config.toml");
        auto clock = std::make_shared<ManualClock>(0.0);
        auto engine = std::make_shared<bv_gateway_runtime::LockedOutputEngine>("engine lock");
        const std::vector<bv_gateway_core::OutputLeg> legs = {{bv_gateway_core::OutputId("(dry-run)"),
                                                               bv_gateway_core::OutputKind::Mtc,
                                                               brenovalt_mtc::FrameRate::Fps25}};
        // The timeline starts about 100 ms after this reading. The cast drops the fraction, so
        // 12.7 gives a start at 112.
        const double now = *clock->now_ref_ms();
        (void)(*engine->lock())
            .apply_start(rolling_start(static_cast<std::int64_t>(now) + 100), legs, clock->source_clock(),
                         now);
        // Shared by the session view and the emitter, so the page sees the same send failure
        // record that the emitter is given.
        auto failures = std::make_shared<bv_gateway_runtime::session::OutputFailures>();
        SessionView::Generate view;
        view.midi_port = "(dry-run)";
        view.legs = legs;
        view.output_engine = engine;
        view.ref_clock = clock;
        view.send_failures = failures;
        *shared->session.lock() = SessionView{view};

        auto bound = executor.block_on(start_page(shared));
        // The first dereference opens the optional, the second the result inside it. Returning
        // here needs no join, as the emitter thread does not exist yet.
        if (!*bound) {
            state.SkipWithError("the page did not start");
            return;
        }
        const std::uint16_t port = (**bound).port();

        auto jitter = std::make_shared<emitter::SharedJitter>("stats lock");
        // Declared before the thread, which holds it by reference along with the engine, clock and
        // other locals; all must outlive the join.
        std::atomic<bool> stop{false};
        std::thread emitting([&] {
            std::vector<std::unique_ptr<midi::MidiSink>> sinks;
            sinks.push_back(std::make_unique<midi::NullSink>());
            emitter::run_multi(*engine, clock, std::move(sinks), stop, jitter, failures->midi_sends);
        });

        std::vector<double> latencies;
        std::size_t failed = 0;
        const auto end = Clock::now() + seconds;
        if (loaded) {
            const int fd = connect_loopback(port);
            auto next = Clock::now();
            // If the connection failed, the loop is skipped and both request counts stay 0.
            while (Clock::now() < end && fd >= 0) {
                const auto sent = Clock::now();
                if (get_state(fd)) {
                    latencies.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                } else {
                    ++failed;
                }
                // Advances from the planned time, not from the reply, to hold 200 requests/s.
                // After a 12 ms exchange the slots at 5 and 10 ms have passed, so the next
                // requests go out without a pause until the schedule is met again.
                next += std::chrono::milliseconds(5);
                std::this_thread::sleep_until(next);
            }
            if (fd >= 0) close(fd);
        } else {
            std::this_thread::sleep_until(end);
        }
        // Must precede the join, which would otherwise wait on an emitter that was never told to
        // stop.
        stop = true;
        emitting.join();

        // Counts successful exchanges; failed ones leave no latency and appear in their own
        // counter.
        state.counters["requests"] = static_cast<double>(latencies.size());
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["p50_ms"] = percentile(latencies, 0.50);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        state.counters["max_ms"] =
            latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end());
        // Without a summary the jitter counters are left out rather than shown as 0.
        if (auto summary = jitter->lock()->summary()) {
            state.counters["jitter_p50_ms"] = std::get<0>(*summary);
            state.counters["jitter_p99_ms"] = std::get<1>(*summary);
            state.counters["jitter_max_ms"] = std::get<2>(*summary);
        }
    }
}

// Four runs: 10 and 60 s, each without and with requests. One iteration is enough because the body
// itself lasts for the chosen time.
BENCHMARK(StateUnderLoad)
    ->ArgsProduct({{10, 60}, {0, 1}})
    ->ArgNames({"seconds", "loaded"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
