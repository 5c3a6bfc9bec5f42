/*
 * Drives the supervisor loop through real signals and an executor, with a scripted function in
 * place of the session. Each call of the runner records the shared state it finds, dirties that
 * state, and returns the scripted result, so the next record shows what the supervisor cleaned up.
 * A second thread plays the outside world by changing the configuration and firing signals, and
 * forces a shutdown if the loop does not return. The retry wait is an hour, so progress within the
 * test proves that a signal ended the wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bv_gateway_runtime/config/model.hpp"
#include "bv_gateway_runtime/state/shared.hpp"
#include "bv_gateway_runtime/support/executor.hpp"
#include "serve/supervisor.hpp"
#include "common_test_support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using bv_gateway_runtime::GatewayConfig;
using bv_gateway_runtime::SessionView;
using bv_gateway_runtime::Shared;

// Passing an empty display id gives a configuration that the supervisor does not accept, which one
// test below uses. No connection is made to the URL, since the runner is scripted.
GatewayConfig usable_config(std::string display_id) {
    GatewayConfig config;
    config.authority.url = "ws://127.0.0.1:9";
    config.authority.display_id = std::move(display_id);
    config.authority.token = "t";
    return config;
}

// What the supervisor had set up when it called the runner.
struct Call {
    std::string display_id;
    // The defaults are the opposite of what the tests expect, so a field that was never filled in
    // would fail its check.
    bool restart_pending = true;
    bool session_error = true;
    bool view_left = true;
    bool restart_permit = false;
};

// Drives `supervise` with a scripted runner: step i runs at the i-th call
// and gives its result. Shutdown begins after 10 s whatever happens, so a
// supervisor that fails to return still ends the test.
class SupervisorRun {
public:
    using Step = std::function<common::Status(Shared&)>;

    explicit SupervisorRun(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    // Returns one record per runner call. The optional callback runs on the watchdog thread, at
    // the same time as the supervisor, so it may touch only state that is locked or atomic.
    std::vector<Call> run(std::vector<Step> steps, std::function<void(Shared&)> meanwhile = nullptr) {
        std::vector<Call> calls;
        // The captures refer to locals of this method. They outlive the sessions because block_on
        // returns only after supervise has ended.
        bv_gateway::SessionRunner runner =
            [&](std::shared_ptr<Shared> shared,
                GatewayConfig config) -> boost::asio::awaitable<common::Status> {
            Call call;
            call.display_id = config.authority.display_id;
            // The state is read before the lines below change it, so the record shows what the
            // supervisor left for this session.
            call.restart_pending = shared->restart_pending.load();
            call.session_error = shared->session_error.lock()->has_value();
            call.view_left = shared->session.lock()->has_value();
            call.restart_permit = shared->restart_signal->has_permit();
            calls.push_back(call);
            *shared->session.lock() = SessionView{SessionView::Generate{}};
            // Left dirty on purpose, like the session view above: the next call finds both reset
            // only if the supervisor did it.
            shared->restart_pending = true;
            // A call beyond the script ends the run, so a script of n steps that is played to its
            // end gives n + 1 records, and an empty script gives one.
            if (calls.size() > steps.size()) {
                shared->begin_shutdown();
                co_return common::ok();
            }
            co_return steps[calls.size() - 1](*shared);
        };
        std::atomic<bool> finished{false};
        std::thread watchdog([&] {
            if (meanwhile) meanwhile(*shared_);
            // The deadline starts after the callback has returned, so the time it spends waiting
            // is not counted against the supervisor.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!finished && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            if (!finished) shared_->begin_shutdown();
        });
        bv_gateway_runtime::Executor runtime;
        bv_gateway::SuperviseOptions options;
        options.retry_wait = 1h;  // only the signals end a retry wait here
        runtime.block_on(bv_gateway::supervise(shared_, runner, options));
        // Must come before the join, or the watchdog would sleep on until its deadline and then
        // begin a shutdown.
        finished = true;
        watchdog.join();
        return calls;
    }

private:
    std::shared_ptr<Shared> shared_;
};

TEST(Supervisor, FailedSessionIsKeptUntilTheNextAttemptWhichASignalStartsAtOnce) {
    auto shared = std::make_shared<Shared>("/nonexistent/bridge.toml");
    *shared->config.lock() = usable_config("first");
    test_support::LogCapture log;
    const auto calls = SupervisorRun(shared).run({
        [](Shared& held) {
            // A save during the session: it wakes the retry wait afterwards.
            *held.config.lock() = usable_config("second");
            held.wake_signal.notify();
            return common::Status(common::Error("no route").context("opening MIDI output"));
        },
        [](Shared& held) {
            // The error of the first session must be gone by the time the second attempt runs.
            EXPECT_EQ(*held.session_error.lock(), std::nullopt);
            // The first step used the wake signal; this one uses the restart signal, so both are
            // shown to end the retry wait.
            held.restart_signal->notify();
            return common::Status(common::Error("again"));
        },
        [](Shared&) { return common::ok(); },
    });
    // Three scripted steps plus the extra call that shuts down.
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[0].display_id, "first");
    for (std::size_t i = 1; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].display_id, "second") << "a fresh copy each session";
        EXPECT_FALSE(calls[i].restart_pending);
        EXPECT_FALSE(calls[i].session_error);
        EXPECT_FALSE(calls[i].view_left);
    }
    EXPECT_EQ(*shared->session.lock(), std::nullopt);
    const std::string text = log.all_text();
    // The context is put in front of the cause, so "no route" appears after "opening MIDI output:
    // ".
    EXPECT_NE(text.find("warning bv_gateway: session unavailable: opening MIDI output: no route\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("warning bv_gateway: session unavailable: again\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("waiting for configuration"), std::string::npos);
}

TEST(Supervisor, WaitsForAUsableConfigurationAndLeavesTheRestartPermitToTheSession) {
    auto shared = std::make_shared<Shared>("/nonexistent/bridge.toml");
    GatewayConfig with_problems = usable_config("");
    *shared->config.lock() = with_problems;
    test_support::LogCapture log;
    const auto calls = SupervisorRun(shared).run({}, [&log](Shared& held) {
        // Polls the captured log up to 1000 times at 5 ms, about five seconds, until the waiting
        // line has been seen the given number of times.
        const auto waiting = [&log](std::size_t count) {
            for (int i = 0; i < 1000; ++i) {
                std::size_t seen = 0;
                for (const auto& line : log.lines())
                    seen += line.text == "waiting for configuration" ? 1 : 0;
                if (seen >= count) return true;
                std::this_thread::sleep_for(5ms);
            }
            return false;
        };
        // A failed assertion leaves only this callback. The watchdog then goes on to its deadline
        // and ends the run, so the test cannot hang.
        ASSERT_TRUE(waiting(1));
        held.restart_signal->notify();  // not consumed while waiting
        held.wake_signal.notify();      // still unusable: waits again
        // The second line shows that the supervisor woke, looked at the configuration again and
        // went back to waiting. Only then is a usable one stored, and it is stored before the
        // notification so that the woken supervisor finds it.
        ASSERT_TRUE(waiting(2));
        *held.config.lock() = usable_config("usable");
        held.wake_signal.notify();
    });
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].display_id, "usable");
    // The restart permit given during the wait is still there when the session starts, so the
    // request is left for the session to take.
    EXPECT_TRUE(calls[0].restart_permit);
}

TEST(Supervisor, ShutdownWhileWaitingForConfigurationRunsNoSession) {
    auto shared = std::make_shared<Shared>("/nonexistent/bridge.toml");
    const auto calls = SupervisorRun(shared).run({}, [](Shared& held) {
        // The pause lets the supervisor reach its wait first. No configuration is ever stored, so
        // the shutdown is what ends it.
        std::this_thread::sleep_for(20ms);
        held.begin_shutdown();
    });
    EXPECT_TRUE(calls.empty());
}

}  // namespace
