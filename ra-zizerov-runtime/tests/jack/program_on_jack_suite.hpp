#pragma once

#include <jack/jack.h>

#include <chrono>

#include <gtest/gtest.h>

#include "midi_test_support.hpp"
#include "common_test_support/jack_server.hpp"

namespace test_support {

// A suite of tests of the program on a private JACK server, with a client of
// the test's own to look at ports and connect them. `Suite` is the deriving
// fixture (each suite gets its own server) and names its client in
// `kObserverName`.
template <class Suite>
class ProgramOnJackSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (program_on_jack_unavailable()) return;
        // Long periods leave late clients slack on a loaded machine.
        server_ = new JackServer(JackServer::Options{48000, 1024});
        eventually(
            [] {
                jack_status_t status{};
                observer_ = jack_client_open(Suite::kObserverName, JackNoStartServer, &status);
                return observer_ != nullptr;
            },
            std::chrono::seconds(10));
    }
    static void TearDownTestSuite() {
        if (observer_) jack_client_close(observer_);
        observer_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << program_on_jack_unavailable().value_or("the JACK server did not start");
        ASSERT_NE(observer_, nullptr);
    }

    static inline JackServer* server_ = nullptr;
    static inline jack_client_t* observer_ = nullptr;
};

}  // namespace test_support
