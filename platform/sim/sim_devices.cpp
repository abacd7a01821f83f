/*
 * Simulates audio input devices: it publishes their properties to the simulated HAL and gives each
 * started device an I/O thread that fills buffers with a sine or a configured signal and calls the
 * registered procs. All devices share one mutex, which is released while buffers are filled and
 * procs run. Control calls change the state under that mutex, wake the device's condition variable
 * where a thread may be waiting, and send property notifications after unlocking. Procs are
 * created, started, stopped and destroyed through the operations table at the end; faults, stalls,
 * holds and manual steps are scripted through the class's methods.
 */
#include "platform/sim/sim_devices.h"

#include "platform/audio_system_ops.h"
#include "platform/sim/sim_realtime.h"
#include "platform/sim/sim_scenario.h"
#include "platform/sim/sim_speech.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/audio_device_properties.h"
#include "platform/host_clock.h"

namespace vl::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace device_property;
// Bounds both the procs a device accepts and the array the I/O thread copies them into, so a cycle
// takes every started proc without allocating.
constexpr std::size_t kMaxProcs = 16;
// Limit for waitUntilHeld and waitForCycles, so that a script whose cycle does not come gets false
// instead of hanging.
constexpr auto kScriptTimeout = std::chrono::seconds(5);

// Room for one buffer more than a device can have, for the extra-buffer fault.
struct ListStorage {
    std::uint32_t mNumberBuffers;
    // Eight buffers is the cap that shapeOf applies; the ninth slot is for the fault. The member
    // order has to match AudioBufferList, because ioLoop hands this struct to the procs through a
    // cast.
    AudioBuffer mBuffers[9];
};

struct Proc {
    // Turned into the handle that callers hold. Lookups compare this number and not a position, as
    // entries move when another proc is erased.
    std::uint64_t id;
    AudioDeviceIOProc fn;
    void* client;
    bool started;
};

struct Stream {
    AudioObjectID id;
    AudioStreamBasicDescription format;
    std::uint32_t latency;
    std::optional<AudioStreamBasicDescription> physicalFormat;  // none: the format
};

struct FailRule {
    OSStatus status;
    // Calls still to fail. A negative count is not used up and lasts until failCall removes or
    // replaces the rule.
    int count;
};

}  // namespace

// Holds the devices and the one mutex for their state. Each device has its own condition variable,
// so waking one leaves the others asleep. Devices are shared pointers because I/O threads and
// property handlers may outlive the map entry.
struct SimDevices::Impl {
    struct Device {
        AudioObjectID id = 0;
        SimDeviceConfig config;
        std::vector<Stream> streams;
        std::uint32_t bufferFrames = 0;
        std::uint32_t deviceLatency = 0;
        std::uint32_t safety = 0;
        bool alive = true;
        // Set once by vanish() and not cleared. The device stays in the map, so calls still find
        // it and can answer with an error, but the device list, default input and UID lookup skip
        // it.
        bool vanished = false;
        std::vector<Proc> procs;
        std::map<SimCall, FailRule> failures;
        // Makes stop and destroy return without waiting for a cycle that is still under way.
        bool stopEarly = false;
        SimBufferFault fault = SimBufferFault::None;
        // Cycles that still get the fault: 0 is none, a positive number counts down, a negative
        // one does not run out.
        int faultCount = 0;

        // I/O thread.
        std::thread thread;
        pid_t tid = 0;
        // Shared by the I/O thread and all who wait on this device, hence notify_all at each
        // change and a recheck after each wait.
        std::condition_variable cv;
        bool exit = false;
        bool running = false;
        bool stalled = false;
        // True from the copying of the procs until they have returned. The lock is free while
        // procs run, so this flag is what tells a stopping caller to wait.
        bool inCycle = false;
        // The next cycle takes the request, sets holding and waits there until released is set.
        bool holdRequested = false;
        bool holding = false;
        bool released = false;
        // Cycles still owed to a device with a manual clock. A free-running device does not wait
        // for them, but its cycles use them up too.
        std::uint64_t steps = 0;
        // Cycles finished since the device was added; stopping and starting again does not reset
        // it.
        std::uint64_t cycleCount = 0;
        // Frame position of the next cycle. It runs on across stops and rate changes, so the
        // signal continues where it left off.
        double sampleTime = 0;
        double anchorSample = 0;
        std::uint64_t anchorHost = 0;
        Clock::time_point nextDeadline{};
        // Asks the I/O thread to rebuild its buffers at its next cycle. Setters raise this instead
        // of resizing memory that a proc may be reading.
        bool shapeDirty = true;

        // Buffers of the I/O thread, rebuilt when the shape changes.
        std::vector<std::vector<float>> data;
        std::vector<std::uint32_t> bufferChannels;
        ListStorage list{};
    };

    mutable std::mutex m;
    // Ordered by object ID, which therefore is also the order of the device list and decides the
    // fallback default input.
    std::map<AudioObjectID, std::shared_ptr<Device>> devices;
    AudioObjectID defaultInput = kObjectUnknown;  // none chosen: the first listed device
    // While set, a write to the default input reports success but changes nothing and sends no
    // notification.
    bool ignoreDefaultInputWrites = false;
    // Starts at 1 so that no handle is null. The counter is shared by all devices, so a handle
    // from one device does not match a proc of another.
    std::uint64_t nextProcID = 1;

    // Needs m held. Vanished devices are found too; callers that must refuse them test the flag or
    // go through scripted().
    std::shared_ptr<Device> find(AudioObjectID id) const {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : it->second;
    }

    // The first stream's rate stands for the whole device; a device without streams has rate 0.
    static double rateOf(const Device& d) { return d.streams.empty() ? 0.0 : d.streams[0].format.mSampleRate; }

    // Shape of the buffer lists: per stream, one interleaved buffer or one per channel.
    static std::vector<std::uint32_t> shapeOf(const Device& d) {
        // An interleaved stereo stream followed by a non-interleaved one of 3 channels gives {2,
        // 1, 1, 1}.
        std::vector<std::uint32_t> shape;
        for (const Stream& s : d.streams) {
            const std::uint32_t ch = std::clamp<std::uint32_t>(s.format.mChannelsPerFrame, 1, 8);
            if ((s.format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0) {
                for (std::uint32_t c = 0; c < ch; ++c) shape.push_back(1);
            } else {
                shape.push_back(ch);
            }
        }
        // Keeps the list within ListStorage, with one slot left for the extra buffer. Channels
        // beyond the cut are not delivered.
        if (shape.size() > 8) shape.resize(8);
        return shape;
    }

    static std::uint32_t totalChannels(const Device& d) {
        std::uint32_t n = 0;
        for (const Stream& s : d.streams) n += std::clamp<std::uint32_t>(s.format.mChannelsPerFrame, 1, 8);
        return n;
    }

    // Channels are counted across the streams. A configured signal is interleaved and loops: 6
    // values for 2 channels make 3 frames, so frame 4, channel 1 reads index (4 % 3) * 2 + 1 = 3.
    float sample(const Device& d, std::uint32_t channel, std::uint64_t frame) const {
        const auto& sig = d.config.signal;
        if (sig.empty()) return sineSample(channel, frame, rateOf(d));
        std::uint32_t configured = 0;
        // The signal was laid out for the configured streams, so their channel count is used even
        // after setStreamFormat changed the current one. Channels beyond it read as silence.
        for (const auto& s : d.config.streams) configured += s.format ? s.format->mChannelsPerFrame : s.channels;
        if (configured == 0 || channel >= configured) return 0.0f;
        const std::size_t frames = sig.size() / configured;
        if (frames == 0) return 0.0f;
        return sig[(frame % frames) * configured + channel];
    }

    // Anchors the time stamps: host time advances with the host clock from now.
    static void anchor(Device& d) {
        // Needs m held. Call it when the clock starts, resumes or changes its rate, because the
        // stamps convert all frames since the anchor at the current rate.
        d.anchorSample = d.sampleTime;
        d.anchorHost = hostTicksNow();
        // The first deadline is one period away, so a free-running device makes its first call
        // after the time one buffer takes.
        d.nextDeadline = Clock::now() + period(d);
    }

    static Clock::duration period(const Device& d) {
        // A buffer of 480 frames at 48000 Hz lasts 10 ms. A missing rate counts as 48000 and 0
        // frames count as 1, so that no division by zero occurs and the deadline moves on.
        const double rate = rateOf(d) > 0 ? rateOf(d) : 48000.0;
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(std::max<std::uint32_t>(d.bufferFrames, 1)) / rate));
    }

    // Gate that the proc calls pass before their own work, with m held. A result of 0 lets the
    // call go on. A rule with count 2 fails two calls and is erased by the second.
    OSStatus scripted(Device& d, SimCall call) {
        if (d.vanished) return kAudioBadDeviceError;
        auto it = d.failures.find(call);
        if (it == d.failures.end()) return 0;
        // Copied first, since erasing the rule invalidates the iterator.
        const OSStatus st = it->second.status;
        if (it->second.count > 0 && --it->second.count == 0) d.failures.erase(it);
        return st;
    }

    void rebuild(Device& d) {
        d.bufferChannels = shapeOf(d);
        const std::uint32_t frames = d.bufferFrames;
        d.data.assign(d.bufferChannels.size(), {});
        for (std::size_t b = 0; b < d.bufferChannels.size(); ++b) {
            // One frame more than the device announces, so that the UnevenFrames fault can claim a
            // longer buffer that still has memory behind it: 512 stereo frames get 513 * 2 floats.
            d.data[b].assign(static_cast<std::size_t>(frames + 1) * d.bufferChannels[b], 0.0f);
        }
        d.shapeDirty = false;
    }

    // Writes the signal in the layout of shapeOf and then points the list at the buffers. A fault
    // alters the list, not the samples.
    void fillBuffers(Device& d, std::uint64_t firstFrame, SimBufferFault fault) {
        const std::uint32_t frames = d.bufferFrames;
        std::uint32_t channel = 0;
        std::size_t b = 0;
        for (const Stream& s : d.streams) {
            const std::uint32_t ch = std::clamp<std::uint32_t>(s.format.mChannelsPerFrame, 1, 8);
            const bool split = (s.format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
            for (std::uint32_t c = 0; c < ch; ++c) {
                // A split stream has one buffer per channel with stride 1. An interleaved one
                // shares buffer b: with 2 channels, frame 3 of channel 1 lands at index 3 * 2 + 1
                // = 7.
                const std::size_t buffer = split ? b + c : b;
                // shapeOf may have cut the list, and channels past the cut have no buffer to go
                // to.
                if (buffer >= d.data.size()) break;
                const std::uint32_t stride = split ? 1 : ch;
                const std::uint32_t offset = split ? 0 : c;
                float* p = d.data[buffer].data();
                // Runs to frames inclusive, so the spare frame holds the signal's next sample if a
                // fault exposes it.
                for (std::uint32_t i = 0; i <= frames; ++i) p[i * stride + offset] = sample(d, channel + c, firstFrame + i);
            }
            channel += ch;
            b += split ? ch : 1;
        }
        const auto n = static_cast<std::uint32_t>(d.data.size());
        d.list.mNumberBuffers = n;
        for (std::uint32_t k = 0; k < n; ++k) {
            // Samples are 4-byte floats: 512 frames of 2 channels are announced as 4096 bytes.
            d.list.mBuffers[k] = {d.bufferChannels[k], frames * d.bufferChannels[k] * 4u, d.data[k].data()};
        }
        // The added entry points at the last buffer's samples again; nothing is copied.
        if (fault == SimBufferFault::ExtraBuffer && n > 0) {
            d.list.mBuffers[n] = d.list.mBuffers[n - 1];
            d.list.mNumberBuffers = n + 1;
        } else if (fault == SimBufferFault::UnevenFrames && n > 1) {
            // Announces one frame more than the first buffer has: 512 mono frames go from 2048 to
            // 2052 bytes. A list of one buffer has nothing to differ from and stays as it is.
            d.list.mBuffers[1].mDataByteSize += d.bufferChannels[1] * 4u;
        }
    }

    // Body of a device's I/O thread. The pointer is taken by value, so the device lives at least
    // until the loop ends. Stopping the procs leaves the thread waiting here for a later start;
    // setting exit ends it.
    void ioLoop(std::shared_ptr<Device> dp) {
        Device& d = *dp;
        // Cycles run at real-time priority where the process may have it, as a
        // device's I/O thread does; it blocks between cycles.
        raiseSimThreadToRealtime();
        // Named, so that a process's figures can tell the device apart from the helper.
        ::pthread_setname_np(::pthread_self(), "vl.sim-device");
        std::unique_lock<std::mutex> lk(m);
        d.tid = static_cast<pid_t>(::syscall(SYS_gettid));
        d.cv.notify_all();
        std::array<Proc, kMaxProcs> calls{};
        for (;;) {
            if (d.exit) break;
            // Each wait in this part is followed by a fresh pass through all checks, since a
            // wake-up may be meant for another waiter or the state may have changed again.
            if (!d.running || d.stalled) {
                d.cv.wait(lk);
                continue;
            }
            if (d.config.manualClock) {
                if (d.steps == 0) {
                    d.cv.wait(lk);
                    continue;
                }
            } else if (Clock::now() < d.nextDeadline) {
                // Waits on the condition variable and does not just sleep, so a stop, a stall or a
                // removal takes effect before the deadline.
                d.cv.wait_until(lk, d.nextDeadline);
                continue;
            }
            // One cycle.
            if (d.shapeDirty) rebuild(d);
            std::size_t n = 0;
            // Copied so that the procs can be called without the lock while other threads add or
            // erase entries.
            for (const Proc& p : d.procs) {
                if (p.started && n < kMaxProcs) calls[n++] = p;
            }
            d.inCycle = true;
            // The hold comes after the procs were copied and inCycle was set. A stop made during
            // it therefore meets a cycle that will still call the stopped proc.
            if (d.holdRequested) {
                d.holdRequested = false;
                d.holding = true;
                d.cv.notify_all();
                // The wait gives up the lock, so other calls can go on meanwhile. Testing exit as
                // well keeps a removal from blocking on a held cycle.
                d.cv.wait(lk, [&] { return d.released || d.exit; });
                d.holding = false;
                d.released = false;
            }
            SimBufferFault fault = SimBufferFault::None;
            // A count of 1 faults this cycle and then clears the fault; a negative count leaves it
            // in place for the next one.
            if (d.faultCount != 0) {
                fault = d.fault;
                if (d.faultCount > 0 && --d.faultCount == 0) d.fault = SimBufferFault::None;
            }
            const double rate = rateOf(d);
            const auto first = static_cast<std::uint64_t>(d.sampleTime);
            AudioTimeStamp stamp{};
            stamp.mSampleTime = d.sampleTime;
            // Derived from the frame position and not from the clock, so late wake-ups do not show
            // in the stamps. With the anchor at sample 0 and a rate of 48000, sample 480 is
            // stamped anchorHost + 10,000,000.
            stamp.mHostTime =
                d.anchorHost + static_cast<std::uint64_t>(std::llround((d.sampleTime - d.anchorSample) * 1e9 / rate));
            stamp.mRateScalar = 1.0;
            stamp.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
            // Clears the value together with its flag, so that the stamp is consistent and the
            // sample time alone is valid.
            if (fault == SimBufferFault::NoHostTime) {
                stamp.mHostTime = 0;
                stamp.mFlags = kAudioTimeStampSampleTimeValid;
            }
            const AudioObjectID device = d.id;
            // Procs run unlocked, so they may call back into the device, for example to stop
            // themselves, without blocking on m.
            lk.unlock();
            fillBuffers(d, first, fault);
            AudioTimeStamp now = stamp;
            for (std::size_t i = 0; i < n; ++i) {
                // The input time is this cycle's stamp, and a copy of it serves as both current
                // and output time. The output list is null because a cycle delivers input.
                calls[i].fn(device, &now, reinterpret_cast<const AudioBufferList*>(&d.list), &stamp, nullptr, &now,
                            calls[i].client);
            }
            lk.lock();
            d.inCycle = false;
            d.sampleTime += d.bufferFrames;
            ++d.cycleCount;
            if (d.steps > 0) --d.steps;
            // Counted from the previous deadline and not from now, so one late cycle does not
            // shift those after it; the thread catches up by waiting less.
            d.nextDeadline += period(d);
            d.cv.notify_all();
        }
        d.inCycle = false;
        d.cv.notify_all();
    }

    // Waits until the I/O thread is outside a cycle (not from the I/O thread itself).
    void waitOutsideCycle(Device& d, std::unique_lock<std::mutex>& lk) {
        // A proc that stops its own device runs inside the very cycle it would wait for, so that
        // wait could not end.
        if (d.thread.get_id() == std::this_thread::get_id()) return;
        d.cv.wait(lk, [&] { return !d.inCycle; });
    }

    // Ends the I/O thread and joins it, letting go of a held cycle. The flags change under the
    // lock so that the thread cannot miss them between its check and its wait. The join is outside
    // the lock, which the thread needs to finish. Do not call it from that thread.
    void stopThread(const std::shared_ptr<Device>& d) {
        {
            std::lock_guard<std::mutex> g(m);
            d->exit = true;
            d->released = true;
            d->running = false;
        }
        d->cv.notify_all();
        if (d->thread.joinable()) d->thread.join();
    }

    // Call with m free: the property handlers lock m, and a listener may read properties in answer
    // to the notification.
    void notify(AudioObjectID id, std::vector<PropertyAddress> addresses) {
        SimHAL::instance().notify(id, addresses);
    }

    // Registers the device list, the default input and the lookup by UID on the system object. The
    // handlers look at the map at each read, so they follow devices that come and go.
    void installSystemProperties() {
        SimHAL& hal = SimHAL::instance();
        PropertyHandler list;
        list.get = [this](AudioObjectID, const PropertyAddress&, const PropertyQualifier&, PropertyValue& out) {
            std::lock_guard<std::mutex> g(m);
            std::vector<AudioObjectID> ids;
            for (const auto& [id, d] : devices)
                if (!d->vanished) ids.push_back(id);
            out = PropertyValue::array(ids);
            return kAudioNoError;
        };
        hal.addProperty(kSystemObject, {kSimDeviceListSelector, kScopeGlobal, kElementMain}, list);
        PropertyHandler input;
        input.get = [this](AudioObjectID, const PropertyAddress&, const PropertyQualifier&, PropertyValue& out) {
            std::lock_guard<std::mutex> g(m);
            // A chosen device that is gone or vanished falls back to the first one listed. With
            // none left the answer is kObjectUnknown, not an error.
            AudioObjectID chosen = kObjectUnknown;
            auto current = find(defaultInput);
            if (current && !current->vanished) {
                chosen = defaultInput;
            } else {
                for (const auto& [id, d] : devices)
                    if (!d->vanished) {
                        chosen = id;
                        break;
                    }
            }
            out = PropertyValue::of(chosen);
            return kAudioNoError;
        };
        input.set = [this](AudioObjectID, const PropertyAddress& a, const PropertyQualifier&, const PropertyValue& in) {
            const std::vector<std::uint8_t>* bytes = in.asBytes();
            // The value must be exactly one object ID, which also keeps the copy below within the
            // bytes given.
            if (bytes == nullptr || bytes->size() != sizeof(AudioObjectID)) return kAudioBadPropertySizeError;
            AudioObjectID id = kObjectUnknown;
            std::memcpy(&id, bytes->data(), sizeof id);
            {
                std::lock_guard<std::mutex> g(m);
                auto d = find(id);
                if (!d || d->vanished) return kAudioBadDeviceError;
                // Tested after the device, so an unknown or vanished one is refused even while
                // writes are ignored.
                if (ignoreDefaultInputWrites) return kAudioNoError;
                defaultInput = id;
            }
            notify(kSystemObject, {a});
            return kAudioNoError;
        };
        hal.addProperty(kSystemObject, {kSimDefaultInputSelector, kScopeGlobal, kElementMain}, input);
        PropertyHandler byUID;
        byUID.get = [this](AudioObjectID, const PropertyAddress&, const PropertyQualifier& q, PropertyValue& out) {
            const std::string* uid = q.asString();
            if (uid == nullptr) return kAudioBadPropertySizeError;
            std::lock_guard<std::mutex> g(m);
            // A UID that matches no device is not an error; the answer is then kObjectUnknown.
            AudioObjectID found = kObjectUnknown;
            for (const auto& [id, d] : devices)
                if (!d->vanished && d->config.uid == *uid) {
                    found = id;
                    break;
                }
            out = PropertyValue::of(found);
            return kAudioNoError;
        };
        hal.addProperty(kSystemObject, {kSelDeviceForUID, kScopeGlobal, kElementMain}, byUID);
    }

    // A read-only property answered from the device's state under the lock.
    template <class F>
    void deviceProperty(AudioObjectID object, PropertyAddress pattern, std::shared_ptr<Device> d, F make) {
        // The handler shares ownership of the device and builds the value at each read, so setters
        // need not refresh anything here. As make runs with m held, it must not lock m again.
        PropertyHandler h;
        h.get = [this, d, make](AudioObjectID, const PropertyAddress& a, const PropertyQualifier&, PropertyValue& out) {
            std::lock_guard<std::mutex> g(m);
            out = make(*d, a);
            return kAudioNoError;
        };
        SimHAL::instance().addProperty(object, pattern, std::move(h));
    }

    // Covers the device and each of its streams. The stream handlers capture an index, which
    // relies on the stream list keeping its size and order once add() has filled it.
    void installDeviceProperties(const std::shared_ptr<Device>& d) {
        const AudioObjectID id = d->id;
        deviceProperty(id, {kSelUID, kScopeGlobal, kElementMain}, d,
                       [](Device& x, const PropertyAddress&) { return PropertyValue::string(x.config.uid); });
        deviceProperty(id, {kSelName, kScopeGlobal, kElementMain}, d,
                       [](Device& x, const PropertyAddress&) { return PropertyValue::string(x.config.name); });
        deviceProperty(id, {kSelTransportType, kScopeGlobal, kElementMain}, d,
                       [](Device& x, const PropertyAddress&) { return PropertyValue::of(x.config.transportType); });
        deviceProperty(id, {kSelAlive, kScopeGlobal, kElementMain}, d, [](Device& x, const PropertyAddress&) {
            return PropertyValue::of(static_cast<std::uint32_t>(x.alive ? 1 : 0));
        });
        deviceProperty(id, {kSelStreams, kScopeWildcard, kElementWildcard}, d,
                       [](Device& x, const PropertyAddress& a) {
                           std::vector<AudioObjectID> ids;
                           // The global scope lists the input streams as well. Another concrete
                           // scope, such as output, gets an empty list.
                           if (a.scope == kScopeInput || a.scope == kScopeGlobal)
                               for (const Stream& s : x.streams) ids.push_back(s.id);
                           return PropertyValue::array(ids);
                       });
        deviceProperty(id, {kSelStreamFormat, kScopeInput, kElementMain}, d, [](Device& x, const PropertyAddress&) {
            // The device reports its first stream's format, or an empty value when it has no
            // streams.
            return x.streams.empty() ? PropertyValue::bytes(nullptr, 0) : PropertyValue::of(x.streams[0].format);
        });
        deviceProperty(id, {kSelNominalRate, kScopeGlobal, kElementMain}, d,
                       [](Device& x, const PropertyAddress&) { return PropertyValue::of(rateOf(x)); });
        deviceProperty(id, {kSelBufferFrames, kScopeGlobal, kElementMain}, d,
                       [](Device& x, const PropertyAddress&) { return PropertyValue::of(x.bufferFrames); });
        deviceProperty(id, {kSelLatency, kScopeInput, kElementMain}, d,
                       [](Device& x, const PropertyAddress&) { return PropertyValue::of(x.deviceLatency); });
        deviceProperty(id, {kSelSafety, kScopeInput, kElementMain}, d,
                       [](Device& x, const PropertyAddress&) { return PropertyValue::of(x.safety); });
        deviceProperty(id, {kSelStreamConfiguration, kScopeInput, kElementMain}, d,
                       [](Device& x, const PropertyAddress&) {
                           const std::vector<std::uint32_t> shape = shapeOf(x);
                           std::vector<std::uint8_t> bytes(audioBufferListBytes(static_cast<std::uint32_t>(shape.size())));
                           const auto n = static_cast<std::uint32_t>(shape.size());
                           // Lays out a buffer list by hand: the count at offset 0 and 16-byte
                           // entries from offset 8, so the second entry starts at 24. Sizes and
                           // pointers are left empty, as this property tells just the channel
                           // counts.
                           std::memcpy(bytes.data(), &n, 4);
                           for (std::uint32_t b = 0; b < n; ++b) {
                               const AudioBuffer buffer{shape[b], 0, nullptr};
                               std::memcpy(bytes.data() + 8 + 16 * b, &buffer, sizeof(buffer));
                           }
                           return PropertyValue{std::move(bytes)};
                       });
        for (std::size_t k = 0; k < d->streams.size(); ++k) {
            const AudioObjectID sid = d->streams[k].id;
            deviceProperty(sid, {kSelStreamFormat, kScopeGlobal, kElementMain}, d,
                           [k](Device& x, const PropertyAddress&) { return PropertyValue::of(x.streams[k].format); });
            deviceProperty(sid, {kSelLatency, kScopeGlobal, kElementMain}, d,
                           [k](Device& x, const PropertyAddress&) { return PropertyValue::of(x.streams[k].latency); });
            deviceProperty(sid, {kSelDirection, kScopeGlobal, kElementMain}, d,
                           [](Device&, const PropertyAddress&) { return PropertyValue::of(std::uint32_t{1}); });
            // The first channel of each stream, counted from 1 across the streams.
            deviceProperty(sid, {kSelStartingChannel, kScopeGlobal, kElementMain}, d,
                           [k](Device& x, const PropertyAddress&) {
                               // After streams of 2 and 4 channels, a third one starts at channel
                               // 1 + 2 + 4 = 7.
                               std::uint32_t first = 1;
                               for (std::size_t j = 0; j < k; ++j) first += x.streams[j].format.mChannelsPerFrame;
                               return PropertyValue::of(first);
                           });
            deviceProperty(sid, {kSelPhysicalFormat, kScopeGlobal, kElementMain}, d,
                           [k](Device& x, const PropertyAddress&) {
                               const Stream& st = x.streams[k];
                               // Without a physical format of its own the stream reports its
                               // current format, including later changes to it.
                               return PropertyValue::of(st.physicalFormat ? *st.physicalFormat : st.format);
                           });
        }
    }

    std::shared_ptr<Device> procDevice(AudioObjectID id) {
        auto d = find(id);
        return d;
    }
};

SimDevices::Impl& simDevicesImpl() { return *SimDevices::instance().impl_; }

// Describes packed 32-bit float PCM. An interleaved frame spans all channels, 4 * 2 = 8 bytes for
// stereo; a non-interleaved one describes a single channel's buffer and stays at 4 bytes.
AudioStreamBasicDescription simStreamFormat(double sampleRate, std::uint32_t channels, bool interleaved) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                     (interleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
    f.mBytesPerFrame = interleaved ? 4 * channels : 4;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

// Reaches the HAL before this object is complete, because the destructor's reset() still needs it:
// of two static objects, the one finished first is destroyed last.
SimDevices::SimDevices() : impl_(std::make_unique<Impl>()) { SimHAL::instance(); }

SimDevices::~SimDevices() { reset(); }

SimDevices& SimDevices::instance() {
    static SimDevices devices;
    static std::once_flag environment;
    // Adds the environment's devices once, when the object is already built. Text that does not
    // parse adds none of them.
    std::call_once(environment, [] {
        const char* text = std::getenv(kSimInputsEnvironment);
        if (text == nullptr || *text == 0) return;
        if (auto configs = simDeviceConfigsFromText(text)) {
            for (const SimDeviceConfig& c : *configs) devices.add(c);
        }
    });
    return devices;
}

// Lets the system properties answer before there is a device; add() installs them too.
void SimDevices::publishSystemProperties() { impl_->installSystemProperties(); }

// Empty fields are kept for the caller to judge: "a;;b" gives "a", "" and "b", and an empty text
// gives one empty field.
std::vector<std::string> splitFields(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

namespace {

// The whole text must be a finite number that is not negative: "48000x", "inf" and "-1" are
// refused and leave *out unchanged.
bool readNumber(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) return false;
    *out = v;
    return true;
}

bool readCount(const std::string& text, std::uint32_t* out) {
    double v = 0;
    // The range is checked before the cast, as converting a double that does not fit is undefined.
    // "512" passes, "0.5" does not.
    if (!readNumber(text, &v) || v != std::floor(v) || v > 4294967295.0) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

}  // namespace

// Devices are separated by ';' and their key=value fields by ','. For example
// "uid=a,rate=48000,streams=2i+1n" is one device with an interleaved stereo stream and a
// non-interleaved mono one. One bad field rejects the whole text.
std::optional<std::vector<SimDeviceConfig>> simDeviceConfigsFromText(const std::string& text) {
    std::vector<SimDeviceConfig> configs;
    for (const std::string& device : splitFields(text, ';')) {
        // Lets the text end with ';' or hold none but empty entries, which gives an empty list.
        if (device.empty()) continue;
        SimDeviceConfig c;
        bool speech = false;
        for (const std::string& field : splitFields(device, ',')) {
            // Split at the first '=', so a value may contain more of them, though not the
            // separators ',' and ';'.
            const std::size_t eq = field.find('=');
            if (eq == std::string::npos) return std::nullopt;
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            bool ok = true;
            if (key == "uid") {
                c.uid = value;
            } else if (key == "name") {
                c.name = value;
            } else if (key == "rate") {
                ok = readNumber(value, &c.sampleRate);
            } else if (key == "buffer") {
                ok = readCount(value, &c.bufferFrames);
            } else if (key == "latency") {
                ok = readCount(value, &c.deviceLatencyFrames);
            } else if (key == "safety") {
                ok = readCount(value, &c.safetyFrames);
            } else if (key == "manual") {
                ok = value == "0" || value == "1";
                c.manualClock = value == "1";
            } else if (key == "signal") {
                ok = value == "sine" || value == "speech";
                speech = value == "speech";
            } else if (key == "streams") {
                // Given streams replace the config's own list instead of adding to it.
                c.streams.clear();
                for (const std::string& s : splitFields(value, '+')) {
                    SimStreamConfig stream;
                    // An entry is a channel count from 1 to 8 and a layout letter: "2i" is
                    // interleaved stereo, "4n" four separate channels. The leading ok keeps a
                    // later good entry from hiding a bad one.
                    ok = ok && s.size() >= 2 && (s.back() == 'i' || s.back() == 'n') &&
                         readCount(s.substr(0, s.size() - 1), &stream.channels) && stream.channels >= 1 &&
                         stream.channels <= 8;
                    stream.interleaved = !s.empty() && s.back() == 'i';
                    c.streams.push_back(stream);
                }
            } else {
                ok = false;
            }
            if (!ok) return std::nullopt;
        }
        // Made after all fields are read, because rate and streams may follow the signal key and
        // both shape the signal.
        if (speech) {
            std::uint32_t channels = 0;
            for (const SimStreamConfig& s : c.streams) channels += s.channels;
            c.signal = simSpeechSignal(c.sampleRate, channels);
        }
        configs.push_back(std::move(c));
    }
    return configs;
}

// Processes that take no test flags find their devices in the environment.
[[maybe_unused]] const bool kEnvironmentDevicesLoaded = [] {
    // Runs during static initialisation. Asking for the instance is enough, as that adds the
    // devices; without the variable nothing is built here.
    if (const char* text = std::getenv(kSimInputsEnvironment); text != nullptr && *text != 0) SimDevices::instance();
    return true;
}();

float SimDevices::sineSample(std::uint32_t channel, std::uint64_t frame, double sampleRate) {
    constexpr double kTwoPi = 6.283185307179586;
    // Each channel gets its own pitch, 110 Hz for channel 0 and 220 Hz for channel 1, so that
    // swapped channels can be told apart.
    const double frequency = 110.0 * (channel + 1);
    const double rate = sampleRate > 0 ? sampleRate : 48000.0;
    // Reduce the phase exactly in whole cycles of the rate before the sine.
    const auto r = static_cast<std::uint64_t>(rate);
    // The frequencies are whole hertz, so at a whole-number rate the signal repeats each second:
    // at 48000 Hz frame 48012 equals frame 12. Large frame numbers thus lose no precision.
    const double phase = static_cast<double>(r != 0 ? frame % r : frame) / rate;
    return static_cast<float>(0.25 * std::sin(kTwoPi * frequency * phase));
}

// The device enters the map and gets its properties before the list change is announced, so a
// listener can read it at once. No I/O thread exists until the first proc is started.
AudioObjectID SimDevices::add(const SimDeviceConfig& config) {
    SimHAL& hal = SimHAL::instance();
    auto d = std::make_shared<Impl::Device>();
    d->config = config;
    d->bufferFrames = config.bufferFrames;
    d->deviceLatency = config.deviceLatencyFrames;
    d->safety = config.safetyFrames;
    d->id = hal.createObject(kClassDevice, kSystemObject);
    for (const SimStreamConfig& s : config.streams) {
        Stream stream{};
        stream.id = hal.createObject(kClassStream, d->id);
        // An explicit format wins over the configured rate, channel count and layout.
        stream.format = s.format ? *s.format : simStreamFormat(config.sampleRate, s.channels, s.interleaved);
        stream.latency = s.latencyFrames;
        d->streams.push_back(stream);
    }
    {
        std::lock_guard<std::mutex> g(impl_->m);
        impl_->devices[d->id] = d;
    }
    impl_->installDeviceProperties(d);
    impl_->installSystemProperties();
    impl_->notify(kSystemObject, {{kSimDeviceListSelector, kScopeGlobal, kElementMain}});
    return d->id;
}

std::vector<AudioObjectID> SimDevices::streams(AudioObjectID device) const {
    std::lock_guard<std::mutex> g(impl_->m);
    std::vector<AudioObjectID> ids;
    if (auto d = impl_->find(device))
        for (const Stream& s : d->streams) ids.push_back(s.id);
    return ids;
}

// Also true for a vanished device, which stays known until it is removed.
bool SimDevices::contains(AudioObjectID device) const {
    std::lock_guard<std::mutex> g(impl_->m);
    return impl_->find(device) != nullptr;
}

// Takes the device out of the map first, so that new calls no longer find it, then ends its
// thread, and destroys the HAL objects last, when no proc can run with their IDs. It joins the I/O
// thread, so it must not be called from a proc of this device.
void SimDevices::remove(AudioObjectID device) {
    std::shared_ptr<Impl::Device> d;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        d = impl_->find(device);
        if (!d) return;
        impl_->devices.erase(device);
    }
    impl_->stopThread(d);
    SimHAL& hal = SimHAL::instance();
    for (const Stream& s : d->streams) hal.destroyObject(s.id);
    hal.destroyObject(d->id);
    impl_->notify(kSystemObject, {{kSimDeviceListSelector, kScopeGlobal, kElementMain}});
}

void SimDevices::reset() {
    // The IDs are collected first because remove() takes the lock itself and erases from the map.
    std::vector<AudioObjectID> ids;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        for (const auto& [id, d] : impl_->devices) ids.push_back(id);
    }
    for (AudioObjectID id : ids) remove(id);
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->defaultInput = kObjectUnknown;
    impl_->ignoreDefaultInputWrites = false;
}

// Uses the same function that fills the buffers, so callers can compare what they captured with
// what was sent. An unknown device gives silence.
float SimDevices::signalSample(AudioObjectID device, std::uint32_t channel, std::uint64_t frame) const {
    std::lock_guard<std::mutex> g(impl_->m);
    auto d = impl_->find(device);
    return d ? impl_->sample(*d, channel, frame) : 0.0f;
}

// Gives all streams the same rate, then tells listeners of the device and of each stream.
void SimDevices::setSampleRate(AudioObjectID device, double rate) {
    std::vector<PropertyAddress> changes;
    std::vector<AudioObjectID> streamIDs;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        auto d = impl_->find(device);
        if (!d) return;
        for (Stream& s : d->streams) {
            s.format.mSampleRate = rate;
            streamIDs.push_back(s.id);
        }
        d->shapeDirty = true;
        // Without a new anchor the host time would jump: 48,000 frames since the anchor are 1 s at
        // 48 kHz, but would count as 0.5 s at 96 kHz.
        if (d->running) Impl::anchor(*d);
    }
    impl_->notify(device, {{kSelNominalRate, kScopeGlobal, kElementMain}, {kSelStreamFormat, kScopeInput, kElementMain}});
    for (AudioObjectID s : streamIDs) impl_->notify(s, {{kSelStreamFormat, kScopeGlobal, kElementMain}});
}

void SimDevices::setStreamFormat(AudioObjectID device, std::uint32_t stream, const AudioStreamBasicDescription& format) {
    AudioObjectID sid = 0;
    bool rateChanged = false;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        auto d = impl_->find(device);
        if (!d || stream >= d->streams.size()) return;
        // Compared before the format is overwritten. The result decides on a new anchor and on
        // announcing the nominal rate.
        rateChanged = d->streams[stream].format.mSampleRate != format.mSampleRate;
        d->streams[stream].format = format;
        sid = d->streams[stream].id;
        d->shapeDirty = true;
        if (d->running && rateChanged) Impl::anchor(*d);
    }
    std::vector<PropertyAddress> changes{{kSelStreamFormat, kScopeInput, kElementMain},
                                         {kSelStreamConfiguration, kScopeInput, kElementMain}};
    if (rateChanged) changes.push_back({kSelNominalRate, kScopeGlobal, kElementMain});
    impl_->notify(device, changes);
    impl_->notify(sid, {{kSelStreamFormat, kScopeGlobal, kElementMain}});
}

// The I/O thread picks the new size up through shapeDirty. The clock is not anchored again, since
// rate and frame position stay valid.
void SimDevices::setBufferFrames(AudioObjectID device, std::uint32_t frames) {
    {
        std::lock_guard<std::mutex> g(impl_->m);
        auto d = impl_->find(device);
        if (!d) return;
        d->bufferFrames = frames;
        d->shapeDirty = true;
    }
    impl_->notify(device, {{kSelBufferFrames, kScopeGlobal, kElementMain}});
}

// These figures are reported as properties and do not shift the time stamps or the signal.
void SimDevices::setLatency(AudioObjectID device, std::uint32_t deviceLatencyFrames, std::uint32_t safetyFrames) {
    {
        std::lock_guard<std::mutex> g(impl_->m);
        auto d = impl_->find(device);
        if (!d) return;
        d->deviceLatency = deviceLatencyFrames;
        d->safety = safetyFrames;
    }
    impl_->notify(device, {{kSelLatency, kScopeInput, kElementMain}, {kSelSafety, kScopeInput, kElementMain}});
}

void SimDevices::setStreamLatency(AudioObjectID device, std::uint32_t stream, std::uint32_t frames) {
    AudioObjectID sid = 0;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        auto d = impl_->find(device);
        if (!d || stream >= d->streams.size()) return;
        d->streams[stream].latency = frames;
        sid = d->streams[stream].id;
    }
    impl_->notify(sid, {{kSelLatency, kScopeGlobal, kElementMain}});
}

// Acts like a device that was unplugged without notice: its procs are marked stopped, but the
// object, its procs and its thread remain until remove(). Later proc calls answer with a
// bad-device error. A second call does nothing.
void SimDevices::vanish(AudioObjectID device) {
    std::vector<AudioObjectID> streamIDs;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        auto d = impl_->find(device);
        if (!d || d->vanished) return;
        d->vanished = true;
        d->alive = false;
        d->running = false;
        for (Proc& p : d->procs) p.started = false;
        for (const Stream& s : d->streams) streamIDs.push_back(s.id);
        d->cv.notify_all();
    }
    SimHAL& hal = SimHAL::instance();
    // Set before the notifications, so that a listener that reads the device in response already
    // meets the error.
    hal.failProperty(device, kSelectorWildcard, kAudioBadDeviceError);
    for (AudioObjectID s : streamIDs) hal.failProperty(s, kSelectorWildcard, kAudioBadObjectError);
    impl_->notify(device, {{kSelAlive, kScopeGlobal, kElementMain}});
    // The default input is announced too, as its getter may now fall back to another device.
    impl_->notify(kSystemObject, {{kSimDeviceListSelector, kScopeGlobal, kElementMain},
                                  {kSimDefaultInputSelector, kScopeGlobal, kElementMain}});
}

// Changes the reported flag while cycles go on. Setting the same value again sends nothing, and a
// vanished device cannot be revived.
void SimDevices::setAlive(AudioObjectID device, bool alive) {
    {
        std::lock_guard<std::mutex> g(impl_->m);
        auto d = impl_->find(device);
        if (!d || d->vanished || d->alive == alive) return;
        d->alive = alive;
    }
    impl_->notify(device, {{kSelAlive, kScopeGlobal, kElementMain}});
}

// An empty format goes back to reporting the current one. Buffers and samples do not depend on it.
void SimDevices::setStreamPhysicalFormat(AudioObjectID device, std::uint32_t stream,
                                         std::optional<AudioStreamBasicDescription> format) {
    AudioObjectID sid = 0;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        auto d = impl_->find(device);
        if (!d || stream >= d->streams.size()) return;
        d->streams[stream].physicalFormat = format;
        sid = d->streams[stream].id;
    }
    impl_->notify(sid, {{kSelPhysicalFormat, kScopeGlobal, kElementMain}});
}

void SimDevices::setDefaultInputWritesIgnored(bool ignored) {
    std::lock_guard<std::mutex> g(impl_->m);
    impl_->ignoreDefaultInputWrites = ignored;
}

// Freezes the cycles while the device still counts as running, so a stalled device differs from a
// stopped one.
void SimDevices::stall(AudioObjectID device, bool stalled) {
    std::lock_guard<std::mutex> g(impl_->m);
    auto d = impl_->find(device);
    if (!d) return;
    // On resuming, the old deadline lies in the past. Without a new anchor the missed cycles would
    // run in a burst with stamps from before the stall.
    if (d->stalled && !stalled && d->running) Impl::anchor(*d);
    d->stalled = stalled;
    d->cv.notify_all();
}

// A count of 0 removes the rule, a positive one fails that many calls, and a negative one fails
// them until changed. A new rule replaces the old one for the same call.
void SimDevices::failCall(AudioObjectID device, SimCall call, OSStatus status, int count) {
    std::lock_guard<std::mutex> g(impl_->m);
    if (auto d = impl_->find(device)) {
        if (count == 0)
            d->failures.erase(call);
        else
            d->failures[call] = {status, count};
    }
}

void SimDevices::setStopReturnsEarly(AudioObjectID device, bool early) {
    std::lock_guard<std::mutex> g(impl_->m);
    if (auto d = impl_->find(device)) d->stopEarly = early;
}

void SimDevices::setBufferFault(AudioObjectID device, SimBufferFault fault, int count) {
    std::lock_guard<std::mutex> g(impl_->m);
    if (auto d = impl_->find(device)) {
        d->fault = fault;
        d->faultCount = fault == SimBufferFault::None ? 0 : count;
    }
}

// Call this first, then waitUntilHeld, then releaseHeldCallback. On a manual clock ask for the
// cycle with stepAsync, since step() would wait for the held cycle to end.
void SimDevices::holdNextCallback(AudioObjectID device) {
    std::lock_guard<std::mutex> g(impl_->m);
    if (auto d = impl_->find(device)) d->holdRequested = true;
}

bool SimDevices::waitUntilHeld(AudioObjectID device) {
    std::unique_lock<std::mutex> lk(impl_->m);
    auto d = impl_->find(device);
    if (!d) return false;
    return d->cv.wait_for(lk, kScriptTimeout, [&] { return d->holding; });
}

// Returns after the held cycle has called its procs, so their effects can be checked. If no cycle
// is held yet, it does nothing and the request stays.
void SimDevices::releaseHeldCallback(AudioObjectID device) {
    std::unique_lock<std::mutex> lk(impl_->m);
    auto d = impl_->find(device);
    if (!d || !d->holding) return;
    d->released = true;
    d->cv.notify_all();
    d->cv.wait(lk, [&] { return !d->inCycle; });
}

void SimDevices::stepAsync(AudioObjectID device, std::uint32_t cycles) {
    std::lock_guard<std::mutex> g(impl_->m);
    if (auto d = impl_->find(device)) {
        d->steps += cycles;
        d->cv.notify_all();
    }
}

bool SimDevices::step(AudioObjectID device, std::uint32_t cycles) {
    std::unique_lock<std::mutex> lk(impl_->m);
    auto d = impl_->find(device);
    if (!d) return false;
    // With 10 cycles finished and 3 asked for, the wait is for a count of 13.
    const std::uint64_t target = d->cycleCount + cycles;
    d->steps += cycles;
    d->cv.notify_all();
    // A device that stops, stalls or is removed also ends the wait, since the cycles may then not
    // come. The result is false, and the steps not run stay owed for when it goes on.
    d->cv.wait(lk, [&] { return d->cycleCount >= target || !d->running || d->stalled || d->exit; });
    return d->cycleCount >= target;
}

// The number is a total since the device was added, not a count of further cycles.
bool SimDevices::waitForCycles(AudioObjectID device, std::uint64_t cycles) {
    std::unique_lock<std::mutex> lk(impl_->m);
    auto d = impl_->find(device);
    if (!d) return false;
    return d->cv.wait_for(lk, kScriptTimeout, [&] { return d->cycleCount >= cycles; });
}

std::uint64_t SimDevices::cycles(AudioObjectID device) const {
    std::lock_guard<std::mutex> g(impl_->m);
    auto d = impl_->find(device);
    return d ? d->cycleCount : 0;
}

bool SimDevices::running(AudioObjectID device) const {
    std::lock_guard<std::mutex> g(impl_->m);
    auto d = impl_->find(device);
    return d && d->running;
}

// Counts created procs, whether started or not.
std::uint32_t SimDevices::ioProcCount(AudioObjectID device) const {
    std::lock_guard<std::mutex> g(impl_->m);
    auto d = impl_->find(device);
    return d ? static_cast<std::uint32_t>(d->procs.size()) : 0;
}

// 0 until the first start; afterwards it stays the same across stops, because the thread is kept.
pid_t SimDevices::ioThreadID(AudioObjectID device) const {
    std::lock_guard<std::mutex> g(impl_->m);
    auto d = impl_->find(device);
    return d ? d->tid : 0;
}

// ---- IOProc calls -------------------------------------------------------------------

namespace {

// The handle is the number itself in pointer form. It points at nothing and must not be
// dereferenced.
AudioDeviceIOProcID procHandle(std::uint64_t id) { return reinterpret_cast<AudioDeviceIOProcID>(id); }

}  // namespace

static OSStatus simCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outID) {
    auto& I = simDevicesImpl();
    std::lock_guard<std::mutex> g(I.m);
    auto d = I.find(device);
    if (!d) return kAudioBadDeviceError;
    // Scripted failures come before the argument checks, here and in the other proc calls, so a
    // script can fail a call whatever its arguments are.
    if (const OSStatus st = I.scripted(*d, SimCall::CreateIOProc); st != 0) return st;
    if (proc == nullptr || outID == nullptr) return kAudioIllegalOperationError;
    // Keeps the started procs within the array that ioLoop copies them into.
    if (d->procs.size() >= kMaxProcs) return kAudioUnspecifiedError;
    const std::uint64_t id = I.nextProcID++;
    d->procs.push_back({id, proc, clientData, false});
    *outID = procHandle(id);
    return kAudioNoError;
}

namespace {

// Marks a proc stopped; unless the device returns early, waits for a running cycle.
void stopProc(SimDevices::Impl& I, SimDevices::Impl::Device& d, Proc& p, std::unique_lock<std::mutex>& lk) {
    p.started = false;
    // The device goes on for the other started procs; its cycles end when the last one is stopped.
    d.running = std::any_of(d.procs.begin(), d.procs.end(), [](const Proc& q) { return q.started; });
    d.cv.notify_all();
    // A running cycle works on its own copy of the procs and may still call this one. The wait
    // gives up the lock, so the reference p may no longer be valid afterwards.
    if (!d.stopEarly) I.waitOutsideCycle(d, lk);
}

}  // namespace

static OSStatus simDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id) {
    auto& I = simDevicesImpl();
    std::unique_lock<std::mutex> lk(I.m);
    auto d = I.find(device);
    if (!d) return kAudioBadDeviceError;
    if (const OSStatus st = I.scripted(*d, SimCall::DestroyIOProc); st != 0) return st;
    auto it = std::find_if(d->procs.begin(), d->procs.end(), [&](const Proc& p) { return procHandle(p.id) == id; });
    if (it == d->procs.end()) return kAudioIllegalOperationError;
    if (it->started) stopProc(I, *d, *it, lk);
    // Looked up again, since the lock may have been given up during the wait and another call may
    // have moved or erased the entry.
    it = std::find_if(d->procs.begin(), d->procs.end(), [&](const Proc& p) { return procHandle(p.id) == id; });
    if (it != d->procs.end()) d->procs.erase(it);
    return kAudioNoError;
}

static OSStatus simStart(AudioObjectID device, AudioDeviceIOProcID id) {
    auto& I = simDevicesImpl();
    std::unique_lock<std::mutex> lk(I.m);
    auto d = I.find(device);
    if (!d) return kAudioBadDeviceError;
    if (const OSStatus st = I.scripted(*d, SimCall::Start); st != 0) return st;
    auto it = std::find_if(d->procs.begin(), d->procs.end(), [&](const Proc& p) { return procHandle(p.id) == id; });
    if (it == d->procs.end()) return kAudioIllegalOperationError;
    it->started = true;
    // A further proc joins the running clock. A new anchor here would shift the stamps that the
    // others already receive.
    if (!d->running) {
        d->running = true;
        SimDevices::Impl::anchor(*d);
    }
    // Created at the first start and reused later. The thread's copy of d shares ownership of the
    // device.
    if (!d->thread.joinable()) {
        d->exit = false;
        d->thread = std::thread([&I, d] { I.ioLoop(d); });
    }
    d->cv.notify_all();
    return kAudioNoError;
}

static OSStatus simStop(AudioObjectID device, AudioDeviceIOProcID id) {
    auto& I = simDevicesImpl();
    std::unique_lock<std::mutex> lk(I.m);
    auto d = I.find(device);
    if (!d) return kAudioBadDeviceError;
    if (const OSStatus st = I.scripted(*d, SimCall::Stop); st != 0) return st;
    auto it = std::find_if(d->procs.begin(), d->procs.end(), [&](const Proc& p) { return procHandle(p.id) == id; });
    if (it == d->procs.end()) return kAudioIllegalOperationError;
    // Stopping a proc that is not started succeeds without waiting.
    if (it->started) stopProc(I, *d, *it, lk);
    return kAudioNoError;
}

// The entries are matched by position, so their order must follow the members of AudioSystemOps.
const AudioSystemOps& simAudioSystem() {
    static const AudioSystemOps ops{
        "sim",
        [] { simScenarioStart({}); },
        []() -> std::optional<std::string> { return std::nullopt; },
        simCreateIOProcID,
        simDestroyIOProcID,
        simStart,
        simStop,
    };
    return ops;
}

}  // namespace vl::platform
