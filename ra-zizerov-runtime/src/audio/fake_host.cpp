/*
 * An in-memory AudioHost whose devices, refusals and enumeration error are plain data, and whose
 * audio moves only when run() is called. open() creates a Stream, notes it in the host and hands
 * the caller a FakeStreamHandle; live_streams() gives the same Stream to whoever drives it. Both
 * sides meet in the Stream's fields under its mutex. A stream delivers nothing until start() has
 * succeeded.
 */
#include "bv_gateway_runtime/audio/fake_host.hpp"

namespace bv_gateway_runtime::audio {

// What the stream's owner holds; dropping it stops the callbacks.
class FakeStreamHandle final : public AudioStream {
public:
    explicit FakeStreamHandle(std::shared_ptr<FakeAudioHost::Stream> stream,
                              std::optional<std::string> start_refusal)
        : stream_(std::move(stream)), start_refusal_(std::move(start_refusal)) {}
    // Takes the lock that run() holds during the data callback, so it waits for a running
    // callback, and none starts afterwards. The Stream itself may live on in the hands of a
    // live_streams() caller, which is why the drop is recorded in it.
    ~FakeStreamHandle() override {
        std::lock_guard lock(stream_->mutex_);
        stream_->playing_ = false;
        stream_->dropped_ = true;
    }

    common::Status start() override {
        // A refused start leaves playing_ false, so run() keeps returning false.
        if (start_refusal_) return common::Error(*start_refusal_);
        std::lock_guard lock(stream_->mutex_);
        stream_->playing_ = true;
        return {};
    }

    bool check() override {
        std::optional<std::string> failure;
        {
            std::lock_guard lock(stream_->mutex_);
            // Taking the text out reports each failure once: the next check() returns false unless
            // fail() was called again.
            failure = std::exchange(stream_->failure_, std::nullopt);
        }
        // Called after the lock is released, so the error callback can query the stream without
        // waiting on a lock its own thread holds.
        if (failure) stream_->error_(*failure);
        return failure.has_value();
    }

    bool reaches_device() override {
        std::lock_guard lock(stream_->mutex_);
        return stream_->device_there_;
    }

private:
    std::shared_ptr<FakeAudioHost::Stream> stream_;
    std::optional<std::string> start_refusal_;
};

// Returns false without touching the samples when the stream is not playing. The data callback
// runs with the lock held, which is what lets the handle's destructor wait for it.
bool FakeAudioHost::Stream::run(void* samples, std::size_t count, const StreamTiming& timing) {
    std::lock_guard lock(mutex_);
    if (!playing_) return false;
    data_(samples, count, timing);
    return true;
}

// Delivery stops at once, but the owner hears of it only at its next check(). A second failure
// before that replaces the first text.
void FakeAudioHost::Stream::fail(std::string text) {
    std::lock_guard lock(mutex_);
    playing_ = false;
    failure_ = std::move(text);
}

void FakeAudioHost::Stream::set_device_there(bool there) {
    std::lock_guard lock(mutex_);
    device_there_ = there;
}

bool FakeAudioHost::Stream::playing() const {
    std::lock_guard lock(mutex_);
    return playing_;
}

bool FakeAudioHost::Stream::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Null for an index outside the list, which callers turn into an error or an empty answer. The
// pointer leads into devices_list, so don't keep it across a change to that list.
const FakeAudioHost::Device* FakeAudioHost::find(AudioDevice device) const {
    if (device.index < 0 || static_cast<std::size_t>(device.index) >= devices_list.size()) return nullptr;
    return &devices_list[static_cast<std::size_t>(device.index)];
}

common::Result<std::vector<AudioDevice>> FakeAudioHost::devices() {
    if (enumeration_error) return common::Error(*enumeration_error);
    std::vector<AudioDevice> all;
    for (std::size_t i = 0; i < devices_list.size(); ++i)
        all.push_back(AudioDevice{static_cast<int>(i)});
    return all;
}

std::optional<AudioDevice> FakeAudioHost::default_device(bool output) {
    const auto index = output ? default_output_index : default_input_index;
    if (!index) return std::nullopt;
    return AudioDevice{*index};
}

std::optional<std::string> FakeAudioHost::name(AudioDevice device) {
    const Device* d = find(device);
    return d ? d->name : std::nullopt;
}

bool FakeAudioHost::supports(AudioDevice device, bool output) {
    const Device* d = find(device);
    return d != nullptr && (output ? d->output : d->input);
}

common::Result<StreamConfig> FakeAudioHost::default_config(AudioDevice device, bool output) {
    const Device* d = find(device);
    // The branches differ in type, so the result is a temporary optional; binding it to a const
    // reference keeps it alive until the return below.
    const auto& config = d == nullptr ? std::nullopt : (output ? d->default_output : d->default_input);
    if (!config) return common::Error("the device has no default configuration");
    return *config;
}

common::Result<std::vector<ConfigRange>> FakeAudioHost::config_ranges(AudioDevice device, bool output) {
    const Device* d = find(device);
    if (d == nullptr) return common::Error("no such device");
    return output ? d->output_ranges : d->input_ranges;
}

common::Result<std::unique_ptr<AudioStream>> FakeAudioHost::open(AudioDevice device, bool output,
                                                                 const StreamConfig& config,
                                                                 DataCallback data, ErrorCallback error) {
    const Device* d = find(device);
    if (d == nullptr) return common::Error("no such device");
    if (d->open_refusal) return common::Error(*d->open_refusal);
    // Blocks before the stream exists and before the host's lock is taken, so live_streams() and
    // last_opened() still answer while an open is held.
    if (d->open_held) d->open_held->wait();
    auto stream = std::make_shared<Stream>(config, output, std::move(data), std::move(error));
    {
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
        last_opened_ = config;
    }
    return std::unique_ptr<AudioStream>(std::make_unique<FakeStreamHandle>(stream, d->start_refusal));
}

std::vector<std::shared_ptr<FakeAudioHost::Stream>> FakeAudioHost::live_streams() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Stream>> live;
    for (const auto& weak : streams_) {
        // The host's entry doesn't keep a stream alive, so lock() fails once all owners are gone.
        // dropped() is asked too, because a driver's copy can outlive the handle.
        if (auto stream = weak.lock(); stream && !stream->dropped()) live.push_back(stream);
    }
    return live;
}

std::optional<StreamConfig> FakeAudioHost::last_opened() const {
    std::lock_guard lock(mutex_);
    return last_opened_;
}

}  // namespace bv_gateway_runtime::audio
