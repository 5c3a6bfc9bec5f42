// The WebTransport transport stamps its pings with the time source it was
// given; the kernel's receive stamps serve only the system source.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "bvtime_sync/transport/native_wt.hpp"
#include "sync_test_support/io_run.hpp"
#include "sync_test_support/test_certificates.hpp"
#include "sync_test_support/wt_test_server.hpp"

namespace {

using namespace std::chrono_literals;

// The system's clocks with the wall clock five seconds ahead.
class AheadTimeSource final : public bvtime_sync::platform::TimeSource {
public:
    static constexpr std::int64_t kAheadNs = 5'000'000'000;
    // The monotonic clock is passed through unchanged, so the two sources differ in wall time
    // alone.
    std::int64_t monotonic_ns() const noexcept override {
        return bvtime_sync::platform::system_time_source()->monotonic_ns();
    }
    std::int64_t realtime_ns() const noexcept override {
        return bvtime_sync::platform::system_time_source()->realtime_ns() + kAheadNs;
    }
};

TEST(WtTimeSourceTest, PingsAreStampedWithTheGivenSource) {
    // 37.2 ms is well above the 5 ms tolerance used below, so an offset that was ignored would
    // show.
    constexpr std::int64_t kServiceOffsetNs = 37'200'000;
    test_support::WtServerKnobs knobs;
    knobs.clock_offset_ns = kServiceOffsetNs;
    const auto& certs = test_support::test_certificates();
    test_support::WtTestServer server(certs.self_cert, certs.self_key, knobs);
    struct Case {
        const char* name;
        std::shared_ptr<const bvtime_sync::platform::TimeSource> source;
        std::int64_t expected_offset_ns;
    };
    // The offset is service time minus client time. A client clock 5 s ahead therefore lowers it
    // by 5 s: 37,200,000 - 5,000,000,000 = -4,962,800,000 ns. If the pings were stamped from the
    // system clock regardless of the source, the second case would give 37.2 ms again.
    const Case cases[] = {
        {"system", bvtime_sync::platform::system_time_source(), kServiceOffsetNs},
        {"five seconds ahead", std::make_shared<AheadTimeSource>(),
         kServiceOffsetNs - AheadTimeSource::kAheadNs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::run_io([&]() -> boost::asio::awaitable<void> {
            auto connected =
                co_await bvtime_sync::NativeWebTransport::connect(server.url(), true, 3000ms, c.source);
            EXPECT_TRUE(connected.ok());
            // The ASSERT macros leave with a plain return, which a coroutine does not allow, so
            // the check is an EXPECT followed by co_return.
            if (!connected.ok()) co_return;
            auto round = co_await connected->ping_parallel(5, 2000ms);
            EXPECT_EQ(round.exchanges.size(), 5u);
            for (const auto& exchange : round.exchanges) {
                EXPECT_TRUE(exchange.is_sane());
                // Unequal delays on the way out and back shift the measured offset by half their
                // difference, hence 5 ms of tolerance.
                EXPECT_NEAR(static_cast<double>(*exchange.offset_ns()),
                            static_cast<double>(c.expected_offset_ns), 5e6);
            }
        });
    }
}

}  // namespace
