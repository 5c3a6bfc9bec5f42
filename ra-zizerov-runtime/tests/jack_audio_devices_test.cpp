// A JACK server's audio ports as the audio host's devices: one per client, in
// the order of the clients' first ports, named as the operator knows them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/jack_audio_devices.hpp"

namespace {

namespace jack_devices = bv_gateway_runtime::audio::jack_devices;
using Ports = std::vector<std::string>;

struct Expected {
    std::string name;
    Ports capture;
    Ports playback;
};

void expect_devices(const std::vector<jack_devices::Port>& ports, const std::vector<Expected>& expected) {
    const auto devices = jack_devices::group(ports);
    ASSERT_EQ(devices.size(), expected.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(devices[i].name, expected[i].name);
        EXPECT_EQ(devices[i].capture_ports, expected[i].capture);
        EXPECT_EQ(devices[i].playback_ports, expected[i].playback);
    }
}

TEST(JackAudioDevices, OneDevicePerClientInTheOrderOfTheirFirstPorts) {
    expect_devices({{"system:capture_1", true},
                    {"system:capture_2", true},
                    {"Late Interface:in", false},
                    {"system:playback_1", false},
                    {"system:playback_2", false},
                    {"Late Interface:out", true}},
                   {{"system", {"system:capture_1", "system:capture_2"}, {"system:playback_1", "system:playback_2"}},
                    {"Late Interface", {"Late Interface:out"}, {"Late Interface:in"}}});
}

// A client whose name begins like another's is a device of its own, and only
// the text before the first colon names the client.
TEST(JackAudioDevices, AClientIsNamedExactly) {
    expect_devices({{"system:playback_1", false}, {"systemd:playback_1", false}, {"my system:out:left", true}},
                   {{"system", {}, {"system:playback_1"}},
                    {"systemd", {}, {"systemd:playback_1"}},
                    {"my system", {"my system:out:left"}, {}}});
}

// JACK's hardware client of old comes first wherever its ports are listed.
TEST(JackAudioDevices, TheOldHardwareClientComesFirst) {
    expect_devices({{"recorder:in", false}, {"alsa_pcm:playback_1", false}},
                   {{"alsa_pcm", {}, {"alsa_pcm:playback_1"}}, {"recorder", {}, {"recorder:in"}}});
}

// The bridge's own clients (its streams', also when JACK numbered them, and
// the one that reads the devices) are no devices; other names alike are.
TEST(JackAudioDevices, TheBridgesOwnClientsAreLeftOut) {
    expect_devices({{"ra-zizerov-ltc:out_0", true},
                    {"ra-zizerov-ltc-01:in_0", false},
                    {"ra-zizerov-audio:x", true},
                    {"ra-zizerov-ltc-backup:out_0", true},
                    {"ra-zizerov-ltc-1x:out_0", true}},
                   {{"ra-zizerov-ltc-backup", {"ra-zizerov-ltc-backup:out_0"}, {}},
                    {"ra-zizerov-ltc-1x", {"ra-zizerov-ltc-1x:out_0"}, {}}});
}

}  // namespace
