// The JACK port layer's clients on a JACK server: a client whose port
// closed serves the next port, a few wait idle and the rest close, a server
// that went away gets fresh clients, and the setup watch starts even when its
// activation was left behind.
#include <jack/jack.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bv_gateway_runtime/midi/jack_lifecycle.hpp"
#include "common_test_support/eventually.hpp"
#include "common_test_support/jack_server.hpp"
#include "common_test_support/scoped_env_and_temp_dir.hpp"
#include "midi/jack_clients.hpp"
#include "midi/jack_metadata.hpp"
#include "midi_test_support.hpp"
#include "private_shm.hpp"
#include "runtime_test_support/busy_load.hpp"
#include "runtime_test_support/jack_midi_probe.hpp"
#include "runtime_test_support/running_program.hpp"

namespace {

using namespace std::chrono_literals;
namespace midi = bv_gateway_runtime::midi;
namespace port_layer = midi::port_layer;
namespace lifecycle = midi::jack_lifecycle;
using test_support::eventually;

constexpr std::size_t kIdleKept = port_layer::jack_clients::kIdleKept;

// A client of the test's own that counts the bridge's clients as JACK
// announces them coming and going.
class BridgeClientCount {
public:
    BridgeClientCount() {
        lifecycle::run_to_end([this] {
            jack_status_t status{};
            client_ = jack_client_open("client-count", JackNoStartServer, &status);
            if (client_ == nullptr) return;
            if (jack_set_client_registration_callback(client_, on_client, this) != 0 ||
                jack_activate(client_) != 0) {
                jack_client_close(client_);
                client_ = nullptr;
            }
        });
        if (client_ == nullptr) throw std::runtime_error("the client count could not reach the JACK server");
    }
    ~BridgeClientCount() {
        lifecycle::run_to_end([this] {
            jack_deactivate(client_);
            jack_client_close(client_);
        });
    }
    BridgeClientCount(const BridgeClientCount&) = delete;
    BridgeClientCount& operator=(const BridgeClientCount&) = delete;

    [[nodiscard]] int opened() const { return opened_.load(); }
    [[nodiscard]] int closed() const { return closed_.load(); }
    [[nodiscard]] jack_client_t* client() const { return client_; }

    // Waits until the notices of everything the lifecycle thread did so far
    // have arrived: those of a client opened and closed after it come later.
    [[nodiscard]] bool settled() {
        const int before = markers_gone_.load();
        lifecycle::run_to_end([] {
            jack_status_t status{};
            if (jack_client_t* marker = jack_client_open("marker", JackNoStartServer, &status))
                jack_client_close(marker);
        });
        return eventually([&] { return markers_gone_.load() > before; }, 10s);
    }

private:
    static void on_client(const char* name, int registered, void* arg) {
        auto& self = *static_cast<BridgeClientCount*>(arg);
        const std::string_view client(name);
        if (client.starts_with(midi::kClientName)) ++(registered != 0 ? self.opened_ : self.closed_);
        if (client.starts_with("marker") && registered == 0) ++self.markers_gone_;
    }

    jack_client_t* client_ = nullptr;
    std::atomic<int> opened_{0};
    std::atomic<int> closed_{0};
    std::atomic<int> markers_gone_{0};
};

// A probe opened and closed on the lifecycle thread, where the layer's clients are.
class Probe {
public:
    explicit Probe(const std::string& name) {
        lifecycle::run_to_end([&] { probe_ = std::make_unique<test_support::JackMidiProbe>(name); });
        if (!probe_) throw std::runtime_error("the probe could not start");
    }
    ~Probe() {
        lifecycle::run_to_end([this] { probe_.reset(); });
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    test_support::JackMidiProbe* operator->() const { return probe_.get(); }

private:
    std::unique_ptr<test_support::JackMidiProbe> probe_;
};

// Full names of the ports called `port` on the server.
std::set<std::string> ports_called(jack_client_t* client, const std::string& port) {
    std::set<std::string> names;
    const char** ports = jack_get_ports(client, (":" + port + "$").c_str(), nullptr, 0);
    if (ports == nullptr) return names;
    for (const char** name = ports; *name != nullptr; ++name)
        names.insert(*name);
    jack_free(static_cast<void*>(ports));
    return names;
}

class JackClientsOnJack : public testing::Test {
protected:
    void SetUp() override {
        if (test_support::kJackUnderThreadSanitizer)
            GTEST_SKIP() << "JACK's own synchronisation is invisible to ThreadSanitizer";
        server_ = std::make_unique<test_support::JackServer>();
        layer_ = port_layer::make_jack_layer();
    }

    std::unique_ptr<port_layer::Client> client() {
        auto created = layer_->create_client(midi::kClientName);
        if (!created) return nullptr;
        return std::move(*created);
    }

    std::unique_ptr<test_support::JackServer> server_;
    std::unique_ptr<port_layer::PortLayer> layer_;
};

// Fifty ports one after another, a virtual source, a connection to a
// destination and an input by turns: all on the one client JACK announced
// first, under one name, each working as on a new client.
TEST_F(JackClientsOnJack, EachPortTakesTheClientTheLastOneLeft) {
    BridgeClientCount count;
    Probe probe("probe");
    std::set<std::string> virtual_ports;
    auto receiver = std::make_shared<test_support::CountingReceiver>();
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        auto bridge = client();
        ASSERT_TRUE(bridge);
        switch (i % 3) {
            case 0: {
                auto port = bridge->create_virtual_source("Bridge TC");
                ASSERT_TRUE(port) << port.error().one_line();
                ASSERT_TRUE(eventually([&] { return !ports_called(count.client(), "Bridge TC").empty(); }));
                const auto shown = ports_called(count.client(), "Bridge TC");
                virtual_ports.insert(shown.begin(), shown.end());
                break;
            }
            case 1: {
                auto port = bridge->connect_destination(probe->in_port(), port_layer::kOutputConnectionName);
                ASSERT_TRUE(port) << port.error().one_line();
                // Sent until one arrives: a connection takes effect at a
                // cycle of the server's choosing, and a loaded server drops
                // a message that waited too long for its cycle.
                const auto before = probe->captured().size();
                EXPECT_TRUE(eventually(
                    [&] {
                        EXPECT_TRUE((*port)->send(std::vector<std::uint8_t>{0xF8}));
                        return probe->captured().size() > before;
                    },
                    10s, 20ms));
                break;
            }
            default: {
                const int before = receiver->messages.load();
                auto port =
                    bridge->connect_source(probe->out_port(), port_layer::kInputConnectionName, receiver);
                ASSERT_TRUE(port) << port.error().one_line();
                EXPECT_TRUE(eventually(
                    [&] {
                        if (probe->burst_sent()) probe->send_burst({{0, {0xF8}}});
                        return receiver->messages.load() > before;
                    },
                    10s, 20ms));
                break;
            }
        }
    }
    ASSERT_TRUE(count.settled());
    EXPECT_EQ(count.opened(), 1);
    EXPECT_EQ(count.closed(), 0);
    EXPECT_EQ(virtual_ports.size(), 1U);
}

// Eight outputs open together and close: all but a few clients close; eight
// again take those few and open the rest anew.
TEST_F(JackClientsOnJack, OnlyAFewClientsWaitIdle) {
    BridgeClientCount count;
    const auto open_and_close_eight = [&] {
        std::vector<std::unique_ptr<port_layer::Client>> clients;
        std::vector<std::unique_ptr<port_layer::OutputPort>> ports;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(client());
            ASSERT_TRUE(clients.back());
            auto port = clients.back()->create_virtual_source("TC " + std::to_string(i));
            ASSERT_TRUE(port) << port.error().one_line();
            ports.push_back(std::move(*port));
        }
        ports.clear();
        clients.clear();
    };
    open_and_close_eight();
    ASSERT_TRUE(count.settled());
    EXPECT_EQ(count.opened(), 8);
    EXPECT_EQ(count.closed(), 8 - static_cast<int>(kIdleKept));

    open_and_close_eight();
    ASSERT_TRUE(count.settled());
    EXPECT_EQ(count.opened(), 8 + 8 - static_cast<int>(kIdleKept));
    EXPECT_EQ(count.closed(), 2 * (8 - static_cast<int>(kIdleKept)));
}

// Two outputs opened in one order show the same full port names each time
// they are opened again in that order, whichever of them closed first: an
// operator's connections are made by those names.
TEST_F(JackClientsOnJack, OutputsOpenedAgainInTheSameOrderKeepTheirNames) {
    BridgeClientCount count;
    const auto open_two_and_close = [&](bool first_closes_first) {
        std::vector<std::string> shown;
        std::vector<std::unique_ptr<port_layer::Client>> clients;
        std::vector<std::unique_ptr<port_layer::OutputPort>> ports;
        for (const std::string name : {"First TC", "Second TC"}) {
            clients.push_back(client());
            if (!clients.back()) return shown;
            auto port = clients.back()->create_virtual_source(name);
            if (!port) return shown;
            ports.push_back(std::move(*port));
            std::set<std::string> found;
            EXPECT_TRUE(eventually([&] { return (found = ports_called(count.client(), name)).size() == 1; }));
            shown.insert(shown.end(), found.begin(), found.end());
        }
        const std::size_t closes_first = first_closes_first ? 0 : 1;
        ports[closes_first].reset();
        clients[closes_first].reset();
        return shown;
    };
    const auto first = open_two_and_close(true);
    ASSERT_EQ(first.size(), 2U);
    for (const bool first_closes_first : {true, false, false, true}) {
        SCOPED_TRACE(first_closes_first ? "the first closed first" : "the second closed first");
        EXPECT_EQ(open_two_and_close(first_closes_first), first);
    }
}

// A client left idle on a server that was killed is never handed out: with
// no server no client is made, and the server started again gets a new one
// whose ports work.
TEST_F(JackClientsOnJack, AServerThatWentAwayGetsNewClients) {
    {
        auto bridge = client();
        ASSERT_TRUE(bridge);
        ASSERT_TRUE(bridge->create_virtual_source("Bridge TC"));
    }
    lifecycle::run_to_end([] {});
    server_->kill_now();
    EXPECT_FALSE(client()) << "a client of the killed server was handed out";

    ASSERT_TRUE(server_->restart()) << server_->log_text();
    BridgeClientCount count;
    auto bridge = client();
    ASSERT_TRUE(bridge);
    EXPECT_FALSE(bridge->connection_lost());
    auto port = bridge->create_virtual_source("Bridge TC");
    ASSERT_TRUE(port) << port.error().one_line();
    EXPECT_TRUE(eventually([&] { return ports_called(count.client(), "Bridge TC").size() == 1; }));
    ASSERT_TRUE(count.settled());
    EXPECT_EQ(count.opened(), 1);
}

// Round after round the server is killed while clients of this process are
// open, in use and idle, and clients are asked for at once and again until
// none is given. libjack frees every client of the process at an open once
// one of them heard its server shut down, notice or not: no client it freed
// is used or closed again (the process lives), and the server started again
// gives clients whose ports work.
TEST_F(JackClientsOnJack, ClientsAskedForAsTheirServerDiesAreNeverFreedTwice) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<port_layer::Client>> in_use;
        for (int i = 0; i < 3; ++i) {
            in_use.push_back(client());
            ASSERT_TRUE(in_use.back());
        }
        in_use.pop_back();  // waits idle
        server_->kill_now();
        EXPECT_TRUE(eventually([&] { return client() == nullptr; }, 10s, 0ms));
        in_use.clear();

        ASSERT_TRUE(server_->restart()) << server_->log_text();
        auto bridge = client();
        ASSERT_TRUE(bridge);
        ASSERT_TRUE(bridge->create_virtual_source("Bridge TC"));
    }
}

// The lifecycle thread is busy past the wait for the watch's activation:
// the wait gives up, and once the activation has returned, setup changes
// wake the watch.
TEST_F(JackClientsOnJack, AWatchWhoseActivationWasLeftBehindStartsOnceItReturns) {
    auto watcher = client();
    ASSERT_TRUE(watcher);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    lifecycle::run(
        [&] {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        },
        0ms);
    EXPECT_FALSE(watcher->wait_for_setup_change(10ms));
    {
        const std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();

    ASSERT_TRUE(eventually([&] { return watcher->wait_for_setup_change(10ms); }, 10s))
        << "the watch never started";
    const Probe newcomer("newcomer");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(watcher->wait_for_setup_change(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "no change woke the watch";
}

// A client asked for while a call the server has not answered is still
// under way (here a call that holds the lifecycle thread) is given up at
// once and says why, as the session's "MIDI subsystem init failed" shows it:
// not as a process without MIDI support.
TEST_F(JackClientsOnJack, AClientAskedForBehindAnUnansweredCallSaysTheServerIsNotAnswering) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    auto let_go = [&] {
        {
            const std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
    };
    lifecycle::run(
        [&] {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        },
        0ms);
    const auto asked = std::chrono::steady_clock::now();
    auto refused = layer_->create_client(midi::kClientName);
    const auto took = std::chrono::steady_clock::now() - asked;
    let_go();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, lifecycle::kNotAnswering);
    EXPECT_LT(took, 1s) << "the client was waited for behind a call left behind";

    ASSERT_TRUE(eventually([&] { return lifecycle::left_behind() == 0; }, 10s));
    EXPECT_TRUE(client()) << "no client once the call left behind returned";
}

// Wake-up files of clients that left the server (removed by it) that this
// process still maps.
std::vector<std::string> removed_wakeup_files() {
    std::vector<std::string> removed;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/jack_sem.") != std::string::npos && line.ends_with(" (deleted)")) removed.push_back(line);
    return removed;
}

constexpr const char* kLeaveFileVariable = "RZ_TEST_LEAVE_FILE";
constexpr const char* kLeavePauseVariable = "RZ_TEST_LEAVE_PAUSE_MS";
constexpr const char* kLeaversVariable = "RZ_TEST_LEAVERS";

// Another program's clients, RZ_TEST_LEAVERS of them: it opens them, says
// so, and once the file that RZ_TEST_LEAVE_FILE names exists closes them one
// after another, with RZ_TEST_LEAVE_PAUSE_MS between two.
TEST(OtherProgram, DISABLED_ClientsThatLeaveWhenTold) {
    const char* leave = std::getenv(kLeaveFileVariable);
    ASSERT_NE(leave, nullptr);
    const char* pause_text = std::getenv(kLeavePauseVariable);
    ASSERT_NE(pause_text, nullptr);
    const auto pause = std::chrono::milliseconds(std::atoi(pause_text));
    const char* leavers_text = std::getenv(kLeaversVariable);
    ASSERT_NE(leavers_text, nullptr);
    const int leavers = std::atoi(leavers_text);
    std::vector<jack_client_t*> clients;
    for (int i = 0; i < leavers; ++i) {
        jack_status_t status{};
        clients.push_back(jack_client_open("passer-by", JackNoStartServer, &status));
        ASSERT_NE(clients.back(), nullptr) << status;
    }
    std::printf("clients held\n");
    std::fflush(stdout);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(leave); }, 60s, 1ms));
    for (jack_client_t* client : clients) {
        jack_client_close(client);
        std::this_thread::sleep_for(pause);
    }
}

int count_cycle(jack_nframes_t, void* cycles) {
    static_cast<std::atomic<int>*>(cycles)->fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Round after round, a first client of this process opens as another
// program's clients leave (libjack hears of a client leaving only once the
// opening client is set up, which takes long with memory locked, as a show
// machine's audio user may): in a burst, and one after another for longer
// than a first open may take. Then nothing of the clients that left stays
// mapped (the next client given one of their numbers would be waited on
// through it), and a second client of this process runs its cycles.
TEST(FirstJackClient, DISABLED_KeepsNothingOfTheClientsThatLeftAsItOpened) {
    if (!test_support::in_private_shm()) GTEST_SKIP() << "runs only in a private /dev/shm";
    // A short period: the clients leave one per cycle.
    test_support::JackServer server(test_support::JackServer::Options{48000, 256, 30s, true});
    test_support::TempDir dir;
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    // Rounds of 8 clients leaving in a burst, then rounds of 32 leaving one
    // every 60 ms while this process is busy (four busy threads per core):
    // its first open then takes long, and every try to open it again would
    // meet more of them leaving.
    constexpr int kBurstRounds = 16;
    constexpr int kRounds = 24;
    std::chrono::steady_clock::duration longest_open{};
    int kept_removed = 0;
    int never_ran = 0;
    std::string example;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto leave = dir.path() / ("leave-" + std::to_string(round));
        environment[kLeaveFileVariable] = leave.string();
        const bool paced = round >= kBurstRounds;
        environment[kLeavePauseVariable] = paced ? "60" : "0";
        environment[kLeaversVariable] = paced ? "32" : "8";
        test_support::RunningProgram other(
            self.string(), {"--gtest_also_run_disabled_tests", "--gtest_filter=OtherProgram.DISABLED_ClientsThatLeaveWhenTold"},
            environment);
        ASSERT_TRUE(other.wait_for_output("clients held", 30s)) << other.out() << other.err();

        std::optional<test_support::BusyLoad> load;
        if (paced) load.emplace(4, 30s);
        std::ofstream{leave};
        std::optional<port_layer::jack_clients::OpenClient> first;
        const auto asked = std::chrono::steady_clock::now();
        lifecycle::run_to_end([&] { first = port_layer::jack_clients::take_or_open("first-client").client; });
        longest_open = std::max(longest_open, std::chrono::steady_clock::now() - asked);
        load.reset();
        ASSERT_TRUE(first);
        // Nothing opened on the way stays open.
        lifecycle::run_to_end([&] {
            char* uuid = jack_get_uuid_for_client_name(first->handle, "first-client-01");
            EXPECT_EQ(uuid, nullptr) << "a second client of the name stayed open";
            jack_free(uuid);
        });
        ASSERT_EQ(other.wait_exit(30s), std::optional<int>(0)) << other.out() << other.err();

        // The notices of those that left after this process's client was set up take a moment.
        if (!eventually([] { return removed_wakeup_files().empty(); }, 1s)) {
            ++kept_removed;
            example = removed_wakeup_files().front();
        }
        std::atomic<int> cycles{0};
        std::optional<port_layer::jack_clients::OpenClient> second;
        lifecycle::run_to_end([&] {
            second = port_layer::jack_clients::take_or_open("second-client").client;
            if (!second) return;
            jack_set_process_callback(second->handle, count_cycle, &cycles);
            jack_activate(second->handle);
        });
        ASSERT_TRUE(second);
        if (!eventually([&] { return cycles.load() > 0; }, 2s)) ++never_ran;
        lifecycle::run_to_end([&] {
            jack_deactivate(second->handle);
            port_layer::jack_clients::release(std::move(*second), false);
            port_layer::jack_clients::release(std::move(*first), false);
        });
    }
    EXPECT_EQ(kept_removed, 0) << "of " << kRounds << " rounds, e.g. " << example;
    EXPECT_EQ(never_ran, 0) << "of " << kRounds << " rounds";
    EXPECT_LT(longest_open, lifecycle::kOpenWait) << "longer than a caller waits for an open";
    std::printf("[figures] %d first opens as clients left: %d kept a removed wake-up file, %d second clients never "
                "ran; the longest open took %lld ms\n",
                kRounds, kept_removed, never_ran,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_open).count()));
}

// A JACK program killed as libjack made its metadata database leaves it half
// made (here its first file empty, as seen after such a kill), and every
// JACK process's first open then waits about 18 s for it. Nothing maps it
// (the server keeps the files it had, removed from the folder), so the
// process's first open clears it. In a /dev/shm of its own: the user's
// database is left alone.
TEST(JackMetadata, DISABLED_AFirstOpenIsNotHeldUpByADatabaseLeftHalfMade) {
    if (!test_support::in_private_shm()) GTEST_SKIP() << "runs only in a private /dev/shm";
    test_support::JackServer server;
    const auto database = port_layer::jack_metadata::folder();
    ASSERT_EQ(database, test_support::jack_metadata_dir());
    test_support::plant_half_made_jack_metadata();

    std::optional<port_layer::jack_clients::OpenClient> opened;
    const auto asked = std::chrono::steady_clock::now();
    lifecycle::run_to_end([&] { opened = port_layer::jack_clients::take_or_open("metadata-test").client; });
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(opened);
    EXPECT_LT(took, lifecycle::kOpenWait);
    EXPECT_TRUE(std::filesystem::exists(database / "metadata.db")) << "the open made no database of its own";
    lifecycle::run_to_end([&] { port_layer::jack_clients::release(std::move(*opened), false); });
}

TEST(JackMetadata, AFirstOpenIsNotHeldUpByADatabaseLeftHalfMade) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    if (test_support::kJackUnderThreadSanitizer)
        GTEST_SKIP() << "JACK's own synchronisation is invisible to ThreadSanitizer";
    test_support::run_in_private_shm("JackMetadata.DISABLED_AFirstOpenIsNotHeldUpByADatabaseLeftHalfMade", 60s,
                                     test_support::ShmPrivileges::KeptWhenRoot);
}

TEST(FirstJackClient, KeepsNothingOfTheClientsThatLeftAsItOpened) {
    if (auto why = test_support::program_on_jack_unavailable()) GTEST_SKIP() << *why;
    if (test_support::kJackUnderThreadSanitizer) GTEST_SKIP() << "JACK's own synchronisation is invisible to ThreadSanitizer";
    test_support::run_in_private_shm("FirstJackClient.DISABLED_KeepsNothingOfTheClientsThatLeftAsItOpened", 240s,
                                     test_support::ShmPrivileges::KeptWhenRoot);
}

}  // namespace
