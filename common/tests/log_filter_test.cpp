/*
 * Checks how a comma-separated filter text decides which log lines pass. A directive is a level, a
 * target, or target=level, and for each line the longest matching target prefix decides. A text
 * that cannot be used as a whole gives way to a plain info filter, and the most verbose level
 * gives a bound for all directives together.
 */
#include "common/log_filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common::log {
namespace {

using spdlog::level::level_enum;
namespace lvl = spdlog::level;

// One question put to a parsed filter: may a line of this level from this target pass?
struct Probe {
    std::string target;
    level_enum level;
    bool passes;
};

TEST(LogFilter, DirectivesDecideByLongestMatchingTargetPrefix) {
    struct Case {
        const char* directives;
        std::vector<Probe> probes;
    };
    // Where no directive matches, nothing passes: with only bv_gateway=debug set, even an error
    // from common::log is refused. A level on its own matches each target but yields to any named
    // one. Level names ignore case, and blanks around a comma or an empty last piece do no harm.
    const Case cases[] = {
        {"debug", {{"bv_gateway", lvl::debug, true}, {"x", lvl::trace, false}}},
        {"WARN", {{"bv_gateway", lvl::info, false}, {"bv_gateway", lvl::warn, true}}},
        {"info,bvtime_sync=trace",
         {{"bvtime_sync::sync", lvl::trace, true},
          {"bvtime_sync", lvl::trace, true},
          {"bv_gateway", lvl::debug, false},
          {"bv_gateway", lvl::info, true}}},
        // A longer target beats a shorter one whatever their order.
        {"bv_gateway_runtime::clock=error,bv_gateway_runtime=debug",
         {{"bv_gateway_runtime::clock::bvtime", lvl::warn, false},
          {"bv_gateway_runtime::audio", lvl::debug, true},
          {"bv_gateway", lvl::err, false}}},
        // Target names match as text prefixes.
        {"bv_gateway=debug",
         {{"bv_gateway_runtime::web", lvl::debug, true}, {"common::log", lvl::err, false}}},
        // A target on its own lets every level through; "off" silences.
        {"bvtime_sync, warn",
         {{"bvtime_sync::endpoints", lvl::trace, true}, {"bv_gateway", lvl::info, false}}},
        {"off", {{"bv_gateway", lvl::critical, false}}},
        {"info,bvtime_sync=off", {{"bvtime_sync::sync", lvl::err, false}, {"bv_gateway", lvl::info, true}}},
        // Of two directives for one target the later wins.
        {"bv_gateway=error,bv_gateway=debug", {{"bv_gateway", lvl::debug, true}}},
        {"trace,", {{"bv_gateway", lvl::trace, true}}},
    };
    for (const Case& c : cases) {
        const auto filter = LogFilter::parse(c.directives);
        ASSERT_TRUE(filter) << c.directives;
        for (const Probe& probe : c.probes) {
            EXPECT_EQ(filter->enabled(probe.target, probe.level), probe.passes)
                << c.directives << " / " << probe.target << " at " << lvl::to_string_view(probe.level).data();
        }
    }
}

TEST(LogFilter, MalformedOrMissingFiltersFallBackToInfo) {
    // One bad piece spoils the whole text, so in "info,bv_gateway=" the valid first half does not
    // count. A text with no directive in it at all is refused too.
    for (const char* bad : {"", " , ", "lo ud", "bv_gateway=loud", "=debug", "bv gateway=debug",
                            "info,bv_gateway=", "debug=info=trace", "bv_gateway[span]=debug"}) {
        EXPECT_FALSE(LogFilter::parse(bad)) << bad;
        const LogFilter fallback = LogFilter::from_env_value(bad);
        EXPECT_TRUE(fallback.enabled("bv_gateway", lvl::info)) << bad;
        EXPECT_FALSE(fallback.enabled("bv_gateway", lvl::debug)) << bad;
    }
    // Null stands for a variable that is not set and gives the same info filter as a malformed
    // one.
    const LogFilter unset = LogFilter::from_env_value(nullptr);
    EXPECT_TRUE(unset.enabled("anything", lvl::warn));
    EXPECT_FALSE(unset.enabled("anything", lvl::debug));
    EXPECT_EQ(unset.most_verbose(), lvl::info);
}

TEST(LogFilter, MostVerboseLevelCoversEveryDirective) {
    // The level is the lowest threshold among the directives: warn with a target at debug gives
    // debug. A bare target counts as trace.
    EXPECT_EQ(LogFilter::parse("warn,bvtime_sync=debug")->most_verbose(), lvl::debug);
    EXPECT_EQ(LogFilter::parse("error")->most_verbose(), lvl::err);
    EXPECT_EQ(LogFilter::parse("bv_gateway")->most_verbose(), lvl::trace);
    EXPECT_EQ(LogFilter::parse("off")->most_verbose(), lvl::off);
}

}  // namespace
}  // namespace common::log
