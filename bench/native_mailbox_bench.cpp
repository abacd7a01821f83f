// The native control mailbox: a poll with nothing pending, and a full recording
// cycle (attach, accepted, two detaches) through a started engine (simulated stereo
// input, the simulated driver process, one gain) with the engine's mailbox port and a
// real paired-take writer, polled on a 10 ms tick. A stop is requested as soon as the
// attach is reported. Argument 1: each tick polls until the mailbox reports waiting or
// idle; argument 0: each tick polls once.
//
// Counters (ms) of the cycle: median, p99, max from the attach submit to workerDetached.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capture/capture_engine.h"
#include "capture/capture_engine_mailbox_port.h"
#include "capture/native_mailbox.h"
#include "model/filter_catalog.h"
#include "native/dsp.h"
#include "native/pair_writer.h"
#include "platform/dispatch.h"
#include "platform/sim/sim_devices.h"
#include "platform/sim/sim_driver.h"
#include "platform/thread_policy.h"

namespace {

using namespace vl::platform;
using Box = vl::capture::HelperNativeMailbox;
using Event = Box::Event;
using Result = vl::capture::HelperControlResult;

// Each call draws new random IDs, so a caller that needs matching bindings must keep one result
// and reuse it.
vl::HelperTakeFence::Binding benchBinding() {
    vl::HelperIdentity id;
    id.outputID = Uuid::random();
    id.sourceUID = "bench-mailbox-input";
    id.sourceObjectID = 9;
    id.helperEpoch = Uuid::random();
    return {id, 77, Uuid::random()};
}

// A port with no result to observe, so that a poll measures the mailbox's own cost without an
// engine behind it.
class IdlePort final : public vl::capture::HelperNativeMailboxPort {
public:
    Result submitRecording(std::uint64_t r, VLPairWriter*) override { return Result::submitted(r); }
    std::optional<Result> observe() override { return std::nullopt; }
};

void BM_MailboxPollNothingPending(benchmark::State& state) {
    Box box(std::make_shared<IdlePort>());
    for (auto _ : state) benchmark::DoNotOptimize(box.poll());
}
BENCHMARK(BM_MailboxPollNothingPending);

// A writer created, committed and active in `dirFd`, owned by the benchmark.
class BenchLease final : public vl::HelperMailboxRecordingLease {
public:
    BenchLease(int dirFd, vl::HelperTakeFence::Binding b) : binding_(std::move(b)) {
        std::int32_t err = 0;
        writer_ = vl_pair_create_channels_at(dirFd, 48000 * 10, 2, &err);
        if (writer_ != nullptr && vl_pair_commit(writer_) == 0) vl_pair_activate(writer_);
    }
    // The lease owns the writer, so it has to outlive the engine's use of it; the cycle below
    // keeps its own reference until after the release and the finalize.
    ~BenchLease() override {
        if (writer_ != nullptr) vl_pair_destroy(writer_);
    }
    bool ok() const { return writer_ != nullptr; }
    vl::HelperTakeFence::Binding binding() const override { return binding_; }
    VLPairWriter* transport() const override { return writer_; }
    // The four hooks agree to each step and record nothing, so the lease itself never holds up or
    // refuses a transition.
    bool willSubmitAttachment() override { return true; }
    bool rejectedBeforeClaim() override { return true; }
    bool observedAttachment() override { return true; }
    bool observedTwoDetachments() override { return true; }

private:
    vl::HelperTakeFence::Binding binding_;
    VLPairWriter* writer_ = nullptr;
};

// Starts one engine, then runs each cycle on it with a new lease: submit the attach, poll on
// ticks, ask for the stop once attached, wait for workerDetached, release, finalize. The counters
// come from the function's own clock readings, which leave out creating and finalizing the writer;
// the benchmark's own time includes both.
void BM_MailboxRecordingCycle(benchmark::State& state) {
    TestThreadPolicy policy;
    std::string error;
    auto driver = SimDriver::launch({}, &error);
    if (!driver) {
        state.SkipWithError(error.c_str());
        return;
    }
    SimDeviceConfig device;
    device.uid = "bench-mailbox-input";
    device.name = "Bench Input";
    device.sampleRate = 48000.0;
    device.bufferFrames = 256;
    SimStreamConfig stream;
    stream.channels = 2;
    device.streams = {stream};
    const AudioObjectID dev = SimDevices::instance().add(device);

    vl::PipelineConfiguration config;
    config.outputID = Uuid::parse("0b0e0c0d-0000-4000-8000-000000000122");
    config.inputUID = device.uid;
    config.outputName = "Bench Microphone";
    config.filterNodes = std::vector<vl::FilterNode>{vl::FilterCatalogAdapter::makeNode(kVLDSPKindGain)};

    // mkdtemp fills in the name in place, so this must be a writable array, and dirPath points
    // into it.
    char dirTemplate[] = "/tmp/vl-mailbox-bench-XXXXXX";
    const char* dirPath = ::mkdtemp(dirTemplate);
    // A failure here is left as -1 and tested only after the engine has started, so it goes
    // through the same teardown as other failures.
    const int dirFd = dirPath ? ::open(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;

    std::vector<double> ms;
    {
        // The inner block ends the engine's local ownership before the simulated device is
        // removed. The grant returns the number of bytes asked for.
        auto engine = std::make_shared<vl::capture::CaptureEngine>(
            vl::capture::CaptureEngine::HelperAudioGrant{[](std::uint64_t bytes) { return bytes; }});
        bool ready = false;
        bool failed = false;
        // The callbacks are set before start so that an early ready or failure is not missed. They
        // capture the local flags by reference, and the engine is stopped before those go out of
        // scope.
        engine->ready = [&] { ready = true; };
        engine->failed = [&](const std::string&, bool) { failed = true; };
        engine->start(vl::capture::InputDevice{dev, device.uid, device.name, true}, config);
        // The order of the tests matters: without a directory there is no wait, and helper control
        // is enabled only on an engine that became ready without failing.
        if (dirFd < 0 || !runUntil([&] { return ready || failed; }, std::chrono::seconds(20)) || failed ||
            !engine->enableHelperControl()) {
            state.SkipWithError("the graph did not become ready");
        } else {
            Box box(std::make_shared<vl::capture::CaptureEngineMailboxPort>(engine));
            const vl::HelperTakeFence::Binding binding = benchBinding();
            // Request numbers keep rising across cycles: the first attach takes 1 and its two
            // detaches 2 and 3, so the next attach takes 4.
            std::uint64_t request = 0;
            for (auto _ : state) {
                // A finalized writer is not reused, so each cycle creates its own in the same
                // directory. The binding stays the same throughout.
                auto lease = std::make_shared<BenchLease>(dirFd, binding);
                if (!lease->ok()) {
                    state.SkipWithError("no writer");
                    break;
                }
                const auto t0 = std::chrono::steady_clock::now();
                const Box::Submission submitted = box.submitRecordingAttach(++request, binding, lease);
                if (submitted != Box::Submission::submitted()) {
                    const std::string why = "the attach was not submitted (" +
                                            std::to_string(static_cast<int>(submitted.kind)) + ", " +
                                            std::to_string(submitted.code) + (failed ? ", the graph failed)" : ")");
                    state.SkipWithError(why.c_str());
                    break;
                }
                bool detached = false;
                bool broken = false;
                while (!detached && !broken) {
                    // The wait comes before the poll, so a cycle lasts at least one 10 ms tick.
                    // With argument 0 the attach and the detach are reported by separate polls,
                    // which makes it at least two ticks.
                    runFor(std::chrono::milliseconds(10));
                    const bool drain = state.range(0) == 1;
                    for (Event e = box.poll(); e != Event::waiting() && e != Event::idle(); e = box.poll()) {
                        if (e.kind == Event::Kind::recordingAttached) {
                            // The stop must name the binding used for the attach, and deferred is
                            // the one answer accepted: completion arrives later as workerDetached.
                            // Any other answer ends the cycle as broken.
                            broken = box.requestRecordingStop(binding, request + 1, request + 2) !=
                                     Box::StopResult::deferred;
                            request += 2;
                        } else if (e.kind == Event::Kind::workerDetached) {
                            detached = true;
                            // This leaves just the polling loop; the flag then ends the outer one.
                            break;
                        } else if (e.kind == Event::Kind::quarantined) {
                            broken = true;
                            break;
                        }
                        // With argument 0 one event is handled per tick, and the next waits for
                        // the following tick.
                        if (!drain) break;
                    }
                }
                const auto t1 = std::chrono::steady_clock::now();
                // A broken cycle skips the release. Otherwise the mailbox must give up the
                // recording before the writer is finalized below.
                if (broken || !box.releaseCompletedRecording(lease)) {
                    state.SkipWithError(failed ? "the recording cycle did not complete: the graph failed (machine too loaded?)"
                                               : "the recording cycle did not complete");
                    break;
                }
                vl_pair_finalize(lease->transport());
                ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        }
        // Also reached when startup or a cycle failed, since those paths break or fall through
        // instead of returning.
        engine->stop(true);
    }
    // Removed after the engine has stopped, because the engine was started on this device.
    SimDevices::instance().remove(dev);
    // The files go first, since rmdir removes only an empty directory. Results are ignored: after
    // an early failure there may be no files.
    if (dirFd >= 0) {
        ::unlinkat(dirFd, kVLPairCurrentName, 0);
        ::unlinkat(dirFd, kVLPairPendingName, 0);
        ::close(dirFd);
    }
    if (dirPath) ::rmdir(dirPath);
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        // With 100 completed cycles the sorted median is index 50 and p99 is index 99, the same
        // element as the maximum.
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
        state.counters["max_ms"] = ms.back();
    }
}
// The fixed count gives both arguments the same number of samples, so their percentiles can be
// compared.
BENCHMARK(BM_MailboxRecordingCycle)->Arg(1)->Arg(0)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
