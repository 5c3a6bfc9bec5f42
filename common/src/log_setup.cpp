/*
 * Builds the process-wide logging setup from the environment and installs it. The filter acts
 * twice: its most verbose level becomes the logger's own threshold, and target_enabled() then
 * applies the full directives to each line.
 */
#include "common/log_setup.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>

#include <spdlog/spdlog.h>

#include "common/broken_invariant.hpp"
#include "common/log_line.hpp"
#include "common/log_sink.hpp"

namespace common::log {
namespace {

// Holds null until install() runs, and target_enabled() then lets everything through.
std::atomic<std::shared_ptr<const LogFilter>>& installed_filter() {
    static std::atomic<std::shared_ptr<const LogFilter>> filter;
    return filter;
}

}  // namespace

LogSettings LogSettings::from_environment() {
    const char* no_color = std::getenv("NO_COLOR");
    // Colour stays on when NO_COLOR is unset or empty; any other value, even "0", turns it off.
    return LogSettings{LogFilter::from_env_value(std::getenv(kFilterVariable)),
                       no_color == nullptr || *no_color == '\0'};
}

void install(const LogSettings& settings) {
    try {
        auto sink = std::make_shared<StreamLineSink>(stdout, settings.colour);
        sink->set_formatter(std::make_unique<LineFormatter>(settings.colour));
        auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
        logger->set_level(settings.filter.most_verbose());
        // A service's log is read as it happens: every line goes out at once.
        logger->flush_on(spdlog::level::trace);
        // Stored before the logger is swapped in, so lines reaching the new logger already meet
        // its filter.
        installed_filter().store(std::make_shared<const LogFilter>(settings.filter));
        spdlog::set_default_logger(std::move(logger));
    } catch (const std::exception&) {
        broken_invariant("Unable to install global subscriber");
    }
}

bool target_enabled(std::string_view target, spdlog::level::level_enum level) {
    // The local shared_ptr keeps the filter alive if another install() replaces it meanwhile.
    const std::shared_ptr<const LogFilter> filter = installed_filter().load();
    return filter == nullptr || filter->enabled(target, level);
}

}  // namespace common::log
