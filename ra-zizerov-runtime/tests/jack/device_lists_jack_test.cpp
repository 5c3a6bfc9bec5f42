// Device lists asked for without pause while the bridge's MIDI outputs open
// and close on a JACK server, in the process and through the local page; and
// Ctrl-C while the server is stopped.
#include <arpa/inet.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "bv_gateway_runtime/midi/midi.hpp"
#include "bv_gateway_runtime/web/devices.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/jack_server.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "device_lists_support.hpp"
#include "midi_test_support.hpp"
#include "runtime_test_support/running_program.hpp"
#include "serve_process_support.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace lifecycle = bv_gateway_runtime::midi::jack_lifecycle;
using bv_gateway_runtime::web::DeviceEnumerator;
using bv_gateway_runtime::web::DeviceListers;
using bv_gateway_runtime::web::DeviceLists;
using test_support::RunningProgram;
using Clock = std::chrono::steady_clock;

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

using device_lists_support::ask;

// Sixteen threads ask for the device lists as the page does, while a session
// opens and closes an output connected to a destination and a virtual
// output as fast as it can, for 20 s: nothing crashes and every answer
// lists the server's "system" audio device and the destination.
TEST(DeviceListsOnJack, ListsFromManyThreadsWhileOutputsOpenAndClose) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    test_support::JackServer server;
    // A destination of another program's. Its client lives in this process,
    // so it is opened and closed where the bridge's are.
    jack_client_t* desk = nullptr;
    lifecycle::run_to_end([&desk] {
        jack_status_t status{};
        desk = jack_client_open("desk", JackNoStartServer, &status);
        if (desk == nullptr) return;
        if (jack_port_register(desk, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0) == nullptr ||
            jack_activate(desk) != 0) {
            jack_client_close(desk);
            desk = nullptr;
        }
    });
    ASSERT_NE(desk, nullptr) << server.log_text();

    bv_gateway_runtime::midi::init();
    DeviceEnumerator enumerator(DeviceListers::platform(), DeviceEnumerator::Limits{});
    std::atomic<bool> running{true};
    std::atomic<int> opened{0};
    std::thread session([&] {
        while (running) {
            auto sink = bv_gateway_runtime::midi::MidiPortSink::open_by_name("desk:in");
            auto virtual_sink = bv_gateway_runtime::midi::MidiPortSink::create_virtual("Bridge TC");
            if (sink && virtual_sink) ++opened;
        }
    });
    std::atomic<int> answers{0};
    std::atomic<int> incomplete{0};
    std::vector<std::thread> askers;
    const auto until = Clock::now() + 20s;
    for (int i = 0; i < 16; ++i) {
        askers.emplace_back([&] {
            while (Clock::now() < until) {
                const DeviceLists lists = ask(enumerator);
                if (!holds(lists.audio_outputs, "system") || !holds(lists.midi_outputs, "desk:in"))
                    ++incomplete;
                ++answers;
            }
        });
    }
    for (auto& asker : askers)
        asker.join();
    running = false;
    session.join();
    RecordProperty("answers", answers.load());
    RecordProperty("outputs_opened", opened.load());
    EXPECT_EQ(incomplete.load(), 0) << "of " << answers.load() << " answers";
    EXPECT_GT(opened.load(), 10);
    EXPECT_GT(answers.load(), 1000);
    // A server that stopped answering under the churn fails the test here
    // rather than holding it until its time-out.
    lifecycle::run([desk] { jack_client_close(desk); }, lifecycle::kStopWait);
    EXPECT_EQ(lifecycle::left_behind(), 0) << "the JACK server stopped answering: " << server.log_text();
}

// A persistent connection to the local page that asks for one path again
// and again; it connects anew when the bridge closes it.
class KeptAliveAsker {
public:
    explicit KeptAliveAsker(std::uint16_t port) : port_(port) {}
    ~KeptAliveAsker() { disconnect(); }
    KeptAliveAsker(const KeptAliveAsker&) = delete;
    KeptAliveAsker& operator=(const KeptAliveAsker&) = delete;

    // The body of one 200 answer; none for any other outcome.
    std::optional<std::string> get(const std::string& path) {
        if (fd_ < 0 && !connect()) return std::nullopt;
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            disconnect();
            return std::nullopt;
        }
        std::string reply;
        std::size_t body_at = std::string::npos;
        std::size_t length = 0;
        char buffer[8192];
        for (;;) {
            if (body_at == std::string::npos) {
                body_at = reply.find("\r\n\r\n");
                if (body_at != std::string::npos) {
                    const auto header = reply.find("Content-Length: ");
                    if (header == std::string::npos || header > body_at) {
                        disconnect();
                        return std::nullopt;
                    }
                    length = std::stoul(reply.substr(header + 16));
                    body_at += 4;
                }
            }
            if (body_at != std::string::npos && reply.size() >= body_at + length) break;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                disconnect();
                return std::nullopt;
            }
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        if (!reply.starts_with("HTTP/1.1 200")) return std::nullopt;
        return reply.substr(body_at, length);
    }

private:
    bool connect() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        disconnect();
        return false;
    }
    void disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::uint16_t port_;
    int fd_ = -1;
};

// Serve mode, generate, one MTC output on a virtual port, an authority that
// refuses, on a JACK server of the test's own.
class ServeOnItsOwnJack : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
        server_ = std::make_unique<test_support::JackServer>(test_support::JackServer::Options{48000, 1024});
    }

    std::unique_ptr<RunningProgram> start() {
        std::ofstream(config_)
            << "mode = \"generate\"\n"
               "[authority]\nurl = \"ws://127.0.0.1:9\"\ndisplay_id = \"d\"\ntoken = \"t\"\n"
               "[bvtime]\nmanual_clock = true\n"
               "[web]\nbind = \"127.0.0.1\"\nport = 0\n";
        return std::make_unique<RunningProgram>(
            RZ_PROGRAM, std::vector<std::string>{"--config", config_.string()},
            serve_process::jack_environment(dir_.path(), server_->name()));
    }

    // The page's port once the bridge has opened its output.
    static std::optional<std::uint16_t> running(RunningProgram& bridge) {
        if (!bridge.wait_for_output("INFO bv_gateway: MIDI output: Brenovalt TC", 30s)) return std::nullopt;
        return serve_process::announced_page_port(bridge.out());
    }

    // How long the bridge takes to end after Ctrl-C; none when it has not
    // ended within 10 s.
    static std::optional<std::chrono::milliseconds> ctrl_c(RunningProgram& bridge) {
        const auto sent = Clock::now();
        bridge.send_signal(SIGINT);
        if (bridge.wait_exit(10s) != std::optional<int>(0)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    }

    test_support::TempDir dir_;
    std::filesystem::path config_ = dir_.path() / "bridge.toml";
    std::unique_ptr<test_support::JackServer> server_;
};

// Sixteen persistent connections ask for the device lists without pause for
// a minute while the session is restarted every 2 s (closing and opening
// its output): the bridge lives, every list holds the server's "system"
// device, the warning is not repeated, and Ctrl-C ends it within 2 s.
TEST_F(ServeOnItsOwnJack, AMinuteOfDeviceListRequestsFromSixteenConnections) {
    auto bridge = start();
    const auto port = running(*bridge);
    ASSERT_TRUE(port) << bridge->out() << bridge->err();

    std::atomic<int> answers{0};
    std::atomic<int> incomplete{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> askers;
    const auto until = Clock::now() + 60s;
    for (int i = 0; i < 16; ++i) {
        askers.emplace_back([&] {
            KeptAliveAsker asker(*port);
            while (Clock::now() < until) {
                const auto body = asker.get("/api/devices");
                if (!body) {
                    ++refused;
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                const auto audio =
                    serve_process::member(nlohmann::json::parse(*body, nullptr, false), "audio_outputs");
                if (!audio.is_array() || std::find(audio.begin(), audio.end(), "system") == audio.end())
                    ++incomplete;
                ++answers;
            }
        });
    }
    int restarts = 0;
    while (Clock::now() + 2s < until) {
        std::this_thread::sleep_for(2s);
        if (serve_process::page_request(*port, "POST", "/api/restart").status == 200) ++restarts;
    }
    for (auto& asker : askers)
        asker.join();

    RecordProperty("answers", answers.load());
    RecordProperty("refused", refused.load());
    RecordProperty("restarts", restarts);
    EXPECT_FALSE(bridge->wait_exit(0ms)) << "the bridge ended: " << bridge->err();
    EXPECT_EQ(incomplete.load(), 0) << "of " << answers.load();
    EXPECT_GT(answers.load(), 5000);
    EXPECT_LT(refused.load(), answers.load() / 100) << refused.load() << " of " << answers.load();
    EXPECT_GT(restarts, 20);
    EXPECT_GT(bridge->count("INFO bv_gateway: MIDI output: Brenovalt TC"), 20U);
    EXPECT_LE(bridge->count("device enumeration wedged or panicked"), 3U) << bridge->out();

    const auto ended = ctrl_c(*bridge);
    ASSERT_TRUE(ended) << bridge->out() << bridge->err();
    RecordProperty("ctrl_c_ms", static_cast<int>(ended->count()));
    EXPECT_LT(*ended, 2000ms);
}

// Another program with an audio output port ("NAME:120_bpm"), as a process
// of its own; -1 when it could not be started.
pid_t start_visitor(const std::string& name) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"jack_metro", "-n", name, "-b", "120"};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int started = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

// Other programs with audio ports come and go on the server, a new one every
// quarter of a second, each staying about half a second and then quitting or
// being killed in turn, for 20 s while the page is asked for the device lists
// without pause: every answer lists the server's "system" device both ways,
// and the lists follow the visitors.
TEST_F(ServeOnItsOwnJack, AudioListsKeepEveryDeviceWhileOtherProgramsComeAndGo) {
    auto bridge = start();
    const auto port = running(*bridge);
    ASSERT_TRUE(port) << bridge->out() << bridge->err();

    std::atomic<bool> churning{true};
    std::atomic<int> visits{0};
    std::thread visitors([&] {
        std::deque<pid_t> present;
        const auto end_one = [&present](int signal) {
            ::kill(present.front(), signal);
            ::waitpid(present.front(), nullptr, 0);
            present.pop_front();
        };
        for (int i = 0; churning; ++i) {
            if (const pid_t pid = start_visitor("visitor-" + std::to_string(i % 8)); pid > 0) {
                present.push_back(pid);
                ++visits;
            }
            if (present.size() > 2) end_one(i % 2 == 0 ? SIGTERM : SIGKILL);
            std::this_thread::sleep_for(250ms);
        }
        while (!present.empty())
            end_one(SIGTERM);
    });

    int answers = 0;
    int incomplete = 0;
    int with_a_visitor = 0;
    std::string first_incomplete;
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
        const auto reply = serve_process::page_request(*port, "GET", "/api/devices");
        const auto lists = nlohmann::json::parse(reply.body, nullptr, false);
        ++answers;
        const auto lists_system = [&](const char* key) {
            if (!lists.is_object() || !lists[key].is_array()) return false;
            const auto& names = lists[key];
            return std::find(names.begin(), names.end(), "system") != names.end();
        };
        if (!lists_system("audio_outputs") || !lists_system("audio_inputs")) {
            if (incomplete++ == 0) first_incomplete = reply.body;
        } else if (reply.body.find("\"visitor-") != std::string::npos) {
            ++with_a_visitor;
        }
        std::this_thread::sleep_for(50ms);
    }
    churning = false;
    visitors.join();

    RecordProperty("answers", answers);
    RecordProperty("incomplete", incomplete);
    EXPECT_GT(visits.load(), 20);  // about 80; a loaded machine starts programs slowly
    EXPECT_GT(answers, 200);
    EXPECT_EQ(incomplete, 0) << "of " << answers << ", the first: " << first_incomplete;
    EXPECT_GT(with_a_visitor, answers / 4) << "of " << answers;
    std::printf("[figures] %d answers while %d visitors came and went: %d without \"system\", %d with a visitor\n",
                answers, visits.load(), incomplete, with_a_visitor);
    EXPECT_TRUE(ctrl_c(*bridge)) << bridge->out();
}

// The bridge in serve mode with a JACK server of its own, both in mount and
// user namespaces of their own with a private /dev/shm: a server the test
// stops, or kills when the test fails, leaves nothing in the machine's JACK
// registry.
class ServeBesidePrivateJack : public testing::Test {
protected:
    static constexpr const char* kUnshare = "/usr/bin/unshare";
    static constexpr const char* kServerName = "rz-private";

    void SetUp() override {
        if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
        const auto probe = test_support::run_program(
            kUnshare,
            {"--user", "--map-root-user", "--mount", "/bin/sh", "-c", "mount -t tmpfs tmpfs /dev/shm"}, {});
        if (probe.exit_code != 0) GTEST_SKIP() << "no private /dev/shm here: " << probe.err;
    }
    void TearDown() override {
        const pid_t server = server_pid();
        if (server <= 0) return;
        ::kill(server, SIGCONT);
        ::kill(server, SIGTERM);
        const bool ended = test_support::eventually([&] { return ::kill(server, 0) != 0; }, 10s);
        if (!ended) ::kill(server, SIGKILL);
    }

    // `outputs`: the configuration's outputs (none: the default virtual port).
    std::unique_ptr<RunningProgram> start(const std::string& outputs = "") {
        std::ofstream(config_)
            << "mode = \"generate\"\n"
               "[authority]\nurl = \"ws://127.0.0.1:9\"\ndisplay_id = \"d\"\ntoken = \"t\"\n"
               "[bvtime]\nmanual_clock = true\n"
               "[web]\nbind = \"127.0.0.1\"\nport = 0\n"
            << outputs;
        // Inside: the server starts, its pid is noted, and once it answers
        // the shell becomes the bridge.
        std::ofstream(script_) << "log=$1; pidfile=$2; shift 2\n"
                                  "jackd --no-realtime -t 5000 -n "
                               << kServerName
                               << " -d dummy -r 48000 -p 1024 >\"$log\" 2>&1 &\n"
                                  "echo $! >\"$pidfile\"\n"
                                  "jack_wait -s "
                               << kServerName
                               << " -w -t 20 >/dev/null 2>&1 || exit 97\n"
                                  "exec \"$@\"\n";
        const std::string inner = "mount -t tmpfs tmpfs /dev/shm && exec " + std::string(kUnshare) +
                                  " --user --map-user=" + std::to_string(::getuid()) +
                                  " --map-group=" + std::to_string(::getgid()) + " -- /bin/sh \"$0\" \"$@\"";
        return std::make_unique<RunningProgram>(
            kUnshare,
            std::vector<std::string>{"--user", "--map-root-user", "--mount", "/bin/sh", "-c", inner,
                                     script_.string(), server_log_.string(), server_pid_file_.string(),
                                     RZ_PROGRAM, "--config", config_.string()},
            serve_process::jack_environment(dir_.path(), kServerName));
    }

    [[nodiscard]] pid_t server_pid() const {
        std::ifstream in(server_pid_file_);
        pid_t pid = -1;
        in >> pid;
        return pid;
    }

    test_support::TempDir dir_;
    std::filesystem::path config_ = dir_.path() / "bridge.toml";
    std::filesystem::path script_ = dir_.path() / "beside_jack.sh";
    std::filesystem::path server_log_ = dir_.path() / "jackd.log";
    std::filesystem::path server_pid_file_ = dir_.path() / "jackd.pid";
};

// Ctrl-C while the JACK server is stopped (SIGSTOP) and the session has an
// output open on it: the bridge ends within 2 s all the same.
TEST_F(ServeBesidePrivateJack, CtrlCEndsTheBridgeWhileTheServerIsStopped) {
    auto bridge = start();
    ASSERT_TRUE(bridge->wait_for_output("INFO bv_gateway: MIDI output: Brenovalt TC", 30s))
        << bridge->out() << bridge->err();
    const auto port = serve_process::announced_page_port(bridge->out());
    ASSERT_TRUE(port) << bridge->out();
    ASSERT_EQ(serve_process::page_request(*port, "GET", "/api/devices").status, 200);
    const pid_t server = server_pid();
    ASSERT_GT(server, 0);

    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    // The page asks meanwhile, as an open page does.
    std::thread page([&] { serve_process::page_request(*port, "GET", "/api/devices"); });
    std::this_thread::sleep_for(500ms);

    const auto sent = Clock::now();
    bridge->send_signal(SIGINT);
    const auto status = bridge->wait_exit(10s);
    const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ::kill(server, SIGCONT);
    page.join();
    ASSERT_EQ(status, std::optional<int>(0)) << bridge->out() << bridge->err();
    RecordProperty("ctrl_c_ms", static_cast<int>(ended.count()));
    EXPECT_LT(ended, 2000ms) << bridge->out();
    EXPECT_EQ(bridge->count("shutdown requested"), 1U);
}

// Ctrl-C while the session opens an output on a server that stopped just
// before (SIGSTOP): the bridge ends within 2 s, not once the open's own,
// longer bound has passed nor once the server answers again. Either output
// opens a JACK client first: the MIDI output's, or the LTC output's stream's.
class CtrlCWhileOpening : public ServeBesidePrivateJack, public testing::WithParamInterface<const char*> {};

TEST_P(CtrlCWhileOpening, EndsTheBridgeWithinTwoSeconds) {
    // No such destination yet: the session is unavailable, tried again at a restart.
    auto bridge = start(std::string(GetParam()) + "[[outputs]]\nkind = \"mtc\"\nport = \"desk:in\"\n");
    ASSERT_TRUE(bridge->wait_for_output("session unavailable: no MIDI output matching 'desk:in'", 30s))
        << bridge->out() << bridge->err();
    const auto port = serve_process::announced_page_port(bridge->out());
    ASSERT_TRUE(port) << bridge->out();
    const pid_t server = server_pid();
    ASSERT_GT(server, 0);

    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    ASSERT_EQ(serve_process::page_request(*port, "POST", "/api/restart").status, 200);
    // The next attempt has begun once its session's error is cleared.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            const auto state = nlohmann::json::parse(serve_process::get_state(*port).body, nullptr, false);
            return state.is_object() && state.contains("session_error") && state["session_error"].is_null();
        },
        10s))
        << bridge->out();

    const auto sent = Clock::now();
    bridge->send_signal(SIGINT);
    const auto status = bridge->wait_exit(10s);
    const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    ::kill(server, SIGCONT);
    ASSERT_EQ(status, std::optional<int>(0)) << bridge->out() << bridge->err();
    RecordProperty("ctrl_c_ms", static_cast<int>(ended.count()));
    EXPECT_LT(ended, 2000ms) << bridge->out();
    EXPECT_EQ(bridge->count("shutdown requested"), 1U);
}

INSTANTIATE_TEST_SUITE_P(Outputs, CtrlCWhileOpening,
                         testing::Values("", "[[outputs]]\nkind = \"ltc\"\ndevice = \"system\"\n"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).empty() ? "Mtc" : "LtcThenMtc";
                         });

}  // namespace
