#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common_test_support/jack_server.hpp"

namespace {

// Ports of the named server as jack_lsp lists them; empty when none answers.
std::string jack_ports(const std::string& server) {
    std::string command = "jack_lsp -s '" + server + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        ::pclose(pipe);
    }
    return out;
}

TEST(JackServer, AcceptsClientsUnderItsOwnNameAndStopsAtTheEnd) {
    pid_t pid = 0;
    {
        test_support::JackServer first;
        test_support::JackServer second;
        pid = first.pid();
        EXPECT_NE(first.name(), second.name());
        EXPECT_NE(jack_ports(first.name()).find("system:playback_1"), std::string::npos) << first.log_text();
        EXPECT_NE(jack_ports(second.name()).find("system:capture_1"), std::string::npos) << second.log_text();
        ASSERT_NE(std::getenv("JACK_DEFAULT_SERVER"), nullptr);
        EXPECT_EQ(std::string(std::getenv("JACK_DEFAULT_SERVER")), second.name());
    }
    // The name goes back to the pool (another test may already use it); the process is gone.
    EXPECT_NE(::kill(pid, 0), 0);
}

// A fresh machine allows 8 MiB of locked memory; a server and each client
// try to lock about 100 MB. Nothing may depend on that succeeding.
TEST(JackServer, ServesWithoutAnyLockedMemory) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &before), 0);
    rlimit none = before;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_MEMLOCK, &none), 0);
    std::string ports;
    std::string log;
    {
        test_support::JackServer server;
        ports = jack_ports(server.name());
        log = server.log_text();
    }
    ::setrlimit(RLIMIT_MEMLOCK, &before);
    EXPECT_NE(ports.find("system:playback_1"), std::string::npos) << log;
}

// libjack keeps one metadata database for every JACK process of a user,
// made by whichever opens first; a program killed while making it leaves it
// half made (here its first file empty, as seen after such a kill), and from
// then on every JACK server and client of the user waits about 18 s for it
// each time it starts. A test server clears it while no process uses it, so
// one program killed at the wrong instant does not hold up every test after.
TEST(JackServer, StartsPromptlyAfterAProgramWasKilledMakingJacksMetadata) {
    const auto metadata = test_support::jack_metadata_dir();
    if (test_support::jack_metadata_in_use())
        GTEST_SKIP() << "another JACK process of this user has " << metadata << " open";
    test_support::plant_half_made_jack_metadata();

    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    test_support::JackServer server;
    const auto started = Clock::now();
    const auto ports = jack_ports(server.name());
    const auto listed = Clock::now();
    EXPECT_NE(ports.find("system:playback_1"), std::string::npos) << server.log_text();
    // A healthy start takes a fraction of a second; the half-made database
    // costs 18 s in the server and as much again in every client.
    EXPECT_LT(started - began, std::chrono::seconds(10)) << server.log_text();
    EXPECT_LT(listed - started, std::chrono::seconds(5)) << server.log_text();
}

}  // namespace
