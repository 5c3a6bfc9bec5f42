#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace
