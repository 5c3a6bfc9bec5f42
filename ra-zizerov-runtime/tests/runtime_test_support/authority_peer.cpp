/*
 * Runs a scripted Python peer as a child process and collects the events it reports, one JSON
 * object per line. Lines arrive through a callback that appends to a list under a mutex and wakes
 * waiters; queries work on copies of that list.
 */
#include "runtime_test_support/authority_peer.hpp"

#include <fstream>

namespace test_support {
namespace {

const std::string kPeerScript = std::string(RZ_TEST_DIR) + "/peers/authority_peer.py";

std::vector<std::string> arguments(const std::filesystem::path& dir, const nlohmann::json& script, bool tls) {
    const auto path = dir / "script.json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // child is started with its path.
    std::ofstream(path) << script.dump();
    std::vector<std::string> args = {RZ_PYTHON, kPeerScript, path.string()};
    if (tls) {
        const auto& certs = test_certs_dir();
        args.insert(args.end(),
                    {"--cert", (certs / "good.pem").string(), "--key", (certs / "good.key").string()});
    }
    return args;
}

}  // namespace

// `process_` uses the script directory while it is being built, and its callback uses the mutex,
// list and condition variable, so those members must be declared before it.
AuthorityPeer::AuthorityPeer(const nlohmann::json& script, bool tls)
    : tls_(tls), process_(arguments(script_dir_.path(), script, tls), [this](const std::string& line) {
          take_line(line);
      }) {}

std::string AuthorityPeer::url() const {
    if (tls_) return "wss://localhost:" + std::to_string(process_.port()) + "/";
    return "ws://127.0.0.1:" + std::to_string(process_.port()) + "/";
}

void AuthorityPeer::take_line(const std::string& line) {
    // Parsing without exceptions lets lines that are not JSON objects be skipped.
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
}

std::vector<nlohmann::json> AuthorityPeer::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<nlohmann::json> AuthorityPeer::events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    // Moving is fine: the loop runs over a private copy.
    for (auto& event : events())
        if (event["event"] == kind) out.push_back(std::move(event));
    return out;
}

std::vector<nlohmann::json> AuthorityPeer::messages(int conn) const {
    std::vector<nlohmann::json> out;
    // A frame's `text` is itself JSON, hence the second parse, which throws if the text is
    // malformed.
    for (const auto& event : events("frame"))
        if (event["conn"] == conn) out.push_back(nlohmann::json::parse(event["text"].get<std::string>()));
    return out;
}

bool AuthorityPeer::wait_until(const std::function<bool(const std::vector<nlohmann::json>&)>& ready,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // `ready` runs with the mutex held, so it must not call events(). Earlier events count, as it
    // is tested before waiting.
    return changed_.wait_for(lock, timeout, [&] { return ready(events_); });
}

bool AuthorityPeer::wait_for(const std::string& kind, std::size_t count,
                             std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<nlohmann::json>& events) {
            // Counts from the peer's start, not from this call.
            std::size_t seen = 0;
            for (const auto& event : events)
                if (event["event"] == kind) ++seen;
            return seen >= count;
        },
        timeout);
}

}  // namespace test_support
