/*
 * Presents the clients of a JACK server as numbered audio devices. Each reading goes through
 * read_numbered(), which keeps the snapshot in last_ and gives each device name a place in names_;
 * the calls that take a device turn its number back into a name and look that name up in a
 * snapshot. Queries are content with the last snapshot, while open() insists on a new one. mutex_
 * guards both fields and is not held while the server is read.
 */
#include "jack_audio_host.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "jack_audio_stream.hpp"

namespace bv_gateway_runtime::audio {
namespace {

constexpr const char* kNoSuchDevice = "no such audio device";
// Names numbered at most; past them the numbers of names not listed now are
// given to new names (a program that comes and goes under ever new names).
constexpr std::size_t kNumberedNames = 1024;

const std::vector<std::string>& ports_of(const jack_devices::Device& device, bool output) {
    // We play to a device's inputs and record from its outputs.
    return output ? device.playback_ports : device.capture_ports;
}

}  // namespace

// A number is an index into names_, so a client that leaves and returns under its old name
// normally gets its old number back. Once 1024 names are held, a new one overwrites the first name
// absent from the last snapshot, and an AudioDevice still carrying that number then means the new
// client. If all held names are listed, names_ grows past 1024.
std::size_t JackAudioHost::number(const std::string& name) {
    const auto known = std::find(names_.begin(), names_.end(), name);
    if (known != names_.end()) return static_cast<std::size_t>(known - names_.begin());
    if (names_.size() >= kNumberedNames && last_) {
        const auto listed = [this](const std::string& old) {
            return std::any_of(last_->devices.begin(), last_->devices.end(),
                               [&](const jack_devices::Device& d) { return d.name == old; });
        };
        const auto free = std::find_if(names_.begin(), names_.end(), [&](const std::string& old) {
            return old != name && !listed(old);
        });
        if (free != names_.end()) {
            *free = name;
            return static_cast<std::size_t>(free - names_.begin());
        }
    }
    names_.push_back(name);
    return names_.size() - 1;
}

common::Result<JackServerClient::Snapshot> JackAudioHost::read_numbered() {
    auto snapshot = server_.read();
    if (!snapshot) return snapshot;
    const std::lock_guard lock(mutex_);
    // Stored before the numbering, because number() consults last_ to decide which names may be
    // overwritten; with an older snapshot it could give away the place of a device present now.
    last_ = *snapshot;
    for (const auto& device : snapshot->devices)
        number(device.name);
    return snapshot;
}

common::Result<std::vector<AudioDevice>> JackAudioHost::devices() {
    auto snapshot = read_numbered();
    if (!snapshot) return std::move(snapshot).error();
    std::vector<AudioDevice> all;
    const std::lock_guard lock(mutex_);
    // The lock was released after read_numbered(), so the numbers are looked up again instead of
    // being carried over.
    for (const auto& device : snapshot->devices)
        all.push_back(AudioDevice{static_cast<int>(number(device.name))});
    return all;
}

std::optional<AudioDevice> JackAudioHost::default_device(bool output) {
    auto snapshot = read_numbered();
    if (!snapshot) return std::nullopt;
    // Devices come in group() order, so "alsa_pcm" is the default when it has ports in this
    // direction, otherwise the first client that does.
    const auto first = std::find_if(snapshot->devices.begin(), snapshot->devices.end(),
                                    [output](const auto& device) { return !ports_of(device, output).empty(); });
    if (first == snapshot->devices.end()) return std::nullopt;
    const std::lock_guard lock(mutex_);
    return AudioDevice{static_cast<int>(number(first->name))};
}

// Answers from names_ without asking the server, so a device that has gone still has its name.
std::optional<std::string> JackAudioHost::name(AudioDevice device) {
    const std::lock_guard lock(mutex_);
    if (device.index < 0 || static_cast<std::size_t>(device.index) >= names_.size()) return std::nullopt;
    return names_[static_cast<std::size_t>(device.index)];
}

// Matches by name, so a client that reconnected under the same name is found again. The result is
// a copy and stays valid when last_ is replaced.
common::Result<JackAudioHost::Found> JackAudioHost::find(AudioDevice device, bool fresh) {
    const auto named = name(device);
    if (!named) return common::Error(kNoSuchDevice);
    const auto look = [&](const JackServerClient::Snapshot& snapshot) -> std::optional<Found> {
        for (const auto& listed : snapshot.devices)
            if (listed.name == *named) return Found{listed, snapshot.sample_rate};
        return std::nullopt;
    };
    if (!fresh) {
        // This scope must end before read_numbered(), which locks the same non-recursive mutex.
        const std::lock_guard lock(mutex_);
        if (last_) {
            if (auto found = look(*last_)) return std::move(*found);
        }
    }
    auto snapshot = read_numbered();
    if (!snapshot) return std::move(snapshot).error();
    if (auto found = look(*snapshot)) return std::move(*found);
    return common::Error(fmt::format("the audio device {} has gone", *named));
}

bool JackAudioHost::supports(AudioDevice device, bool output) {
    // Uses the last reading, so filtering a list just returned by devices() normally costs no
    // further trip to the server.
    const auto found = find(device, false);
    return found && !ports_of(found->device, output).empty();
}

common::Result<StreamConfig> JackAudioHost::default_config(AudioDevice device, bool output) {
    auto found = find(device, false);
    if (!found) return std::move(found).error();
    const std::size_t channels = ports_of(found->device, output).size();
    if (channels == 0) return common::Error("the device has no channels in this direction");
    StreamConfig config;
    // Capped at two: 8 ports give 2 channels, 1 port gives 1.
    config.channels = static_cast<std::uint16_t>(std::min<std::size_t>(channels, 2));
    config.sample_rate = found->sample_rate;
    config.format = SampleFormat::F32;
    return config;
}

common::Result<std::vector<ConfigRange>> JackAudioHost::config_ranges(AudioDevice device, bool output) {
    auto found = find(device, false);
    if (!found) return std::move(found).error();
    std::vector<ConfigRange> ranges;
    const std::size_t channels = std::min<std::size_t>(ports_of(found->device, output).size(), 2);
    // Each range has equal ends because the server fixes the rate. On a 44100 Hz server
    // prefer_48k() therefore finds no match and keeps 44100. A device without ports in this
    // direction gives an empty list, not an error.
    for (std::size_t c = 1; c <= channels; ++c)
        ranges.push_back({static_cast<std::uint16_t>(c), found->sample_rate, found->sample_rate, SampleFormat::F32});
    return ranges;
}

common::Result<std::unique_ptr<AudioStream>> JackAudioHost::open(AudioDevice device, bool output,
                                                                 const StreamConfig& config, DataCallback data,
                                                                 ErrorCallback error) {
    // Read anew, since the ports and the rate are about to be used and the last snapshot may be
    // out of date.
    auto found = find(device, true);
    if (!found) return std::move(found).error();
    if (config.sample_rate != found->sample_rate)
        return common::Error(fmt::format("the JACK server runs at {} Hz, not {} Hz", found->sample_rate,
                                         config.sample_rate));
    return open_jack_stream(output, ports_of(found->device, output), config, std::move(data), std::move(error));
}

}  // namespace bv_gateway_runtime::audio
