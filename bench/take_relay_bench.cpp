// Paired takes through the helper executable on a simulated 48 kHz input and the
// simulated driver process, as the app records them (AppTake hands the directory over):
//  - `takeStop` to "finished" for a 10 s stereo take (goal under 150 ms: two detaches
//    on the 10 ms control poll, then the file's finalize);
//  - `stop` to `final` while an 8-channel take runs close to its frame limit (goal under
//    1 s, half the stop watchdog: the session stop finishes the take's file first).
// Each iteration runs one whole session and takes well over 10 s: few iterations.
//
// Counters (ms): median and max of each; the frames the finished file holds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "app/app_take.h"
#include "app/session_runner_take.h"
#include "native/dsp.h"
#include "native/pair_writer.h"
#include "recording/take_handoff.h"
#include "recording/take_messages.h"
#include "session_bench_support.h"

namespace {

using namespace std::chrono_literals;
using vl::HelperOperation;
using vl::HelperPairedReply;
using namespace vl::bench;

constexpr auto kTakeReplyPatience = 5s;
constexpr double kTakeFileRate = 48000;

std::optional<HelperPairedReply> takeReply(const vl::HelperEnvelope& e) {
    if (!e.body) return std::nullopt;
    try {
        HelperPairedReply r;
        decode(vl::platform::parseJson(std::span<const std::uint8_t>(*e.body)), r);
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// One session with a recording take on the simulated input.
struct TakeSession {
    std::unique_ptr<vl::helper::AppSession> app;
    std::unique_ptr<BenchEvents> events;
    std::unique_ptr<vl::helper::AppTake> take;
    std::uint64_t prepareRequest = 0;
    std::uint64_t frames = 0;  // the newest "progress"

    // Starts the session and the take and waits for "active"; false with `why`.
    bool begin(const std::string& format, std::string* why) {
        app = spawnBenchSession("bench-take-input", format, why);
        if (!app) return false;
        vl::FilterNode hp, ceiling;
        hp.typeID = kVLDSPKindHighPass;
        ceiling.typeID = kVLDSPKindPeakCeiling;
        app->send(HelperOperation::start, benchStartBody(app->identity(), {hp, ceiling}));
        events = std::make_unique<BenchEvents>(*app);
        BenchClock::time_point at;
        std::string seen = "no ready: ";
        if (!events->await(HelperOperation::ready, &at, &seen)) {
            *why = seen;
            return false;
        }
        take = vl::helper::AppTake::make({}, why);
        if (!take) return false;
        prepareRequest =
            app->send(HelperOperation::takePrepare, take->prepareBody(events->channels(), false), events->epoch());
        if (take->sendDescriptor(app->pid(), app->identity().helperEpoch) != vl::kTakeSendOK) {
            *why = "the take directory was not handed over";
            return false;
        }
        if (!awaitReply(HelperOperation::takePrepare, prepareRequest, vl::kTakePhaseActive, kTakeReplyPatience)) {
            *why = "no \"active\"";
            return false;
        }
        return true;
    }

    // Reads one event (waiting a poll slice at most), keeping the progress frames; a
    // take reply goes to `seen`. False on a fault, a "failed", an unreadable take reply
    // or the end of the stream.
    bool step(std::optional<std::pair<vl::HelperEnvelope, HelperPairedReply>>* seen) {
        seen->reset();
        if (app->ended()) return false;
        auto e = events->next();
        if (!e) return true;
        if (e->operation == HelperOperation::fault) return false;
        if (e->operation != HelperOperation::takePrepare && e->operation != HelperOperation::takeStop) return true;
        const auto reply = takeReply(*e);
        if (!reply || reply->phase == vl::kTakePhaseFailed) return false;
        if (reply->phase == vl::kTakePhaseProgress) frames = reply->frames;
        seen->emplace(*e, *reply);
        return true;
    }

    // Reads until the take reply `phase` under (op, request); false as step() or after
    // the patience.
    bool awaitReply(HelperOperation op, std::uint64_t request, std::string_view phase,
                    std::chrono::milliseconds patience, HelperPairedReply* out = nullptr) {
        const auto deadline = BenchClock::now() + patience;
        std::optional<std::pair<vl::HelperEnvelope, HelperPairedReply>> seen;
        while (BenchClock::now() < deadline && step(&seen)) {
            if (seen && seen->first.operation == op && seen->first.requestID == request && seen->second.phase == phase) {
                if (out) *out = seen->second;
                return true;
            }
        }
        return false;
    }

    // Records until the progress reaches `target` frames; false as step() or when the
    // progress stalls far behind the clock.
    bool recordUntil(std::uint64_t target) {
        const auto deadline =
            BenchClock::now() + std::chrono::duration<double>(static_cast<double>(target) / kTakeFileRate) + 10s;
        std::optional<std::pair<vl::HelperEnvelope, HelperPairedReply>> seen;
        while (frames < target && BenchClock::now() < deadline && step(&seen)) {
        }
        return frames >= target;
    }

    // The frames the take's file holds, read back with the take player.
    std::uint64_t fileFrames() const {
        const auto r = vl::helper::readBackTake(take->recordedFile());
        return r.error == 0 ? r.frames : 0;
    }

    void end() {
        BenchClock::time_point at;
        if (!app->ended()) {
            app->send(HelperOperation::stop);
            (void)events->await(HelperOperation::final, &at);
        }
        app->send(HelperOperation::finalAck);
        (void)app->wait(5s);
    }
};

constexpr int kAttempts = 4;

// A session whose take has recorded `target` frames of `channels` channels. A live
// graph that misses its delivery deadline on a loaded machine says nothing about the
// take: that session is ended and another tried (counted in `faulted`). Null with
// `why` once every attempt failed.
std::unique_ptr<TakeSession> recordedTake(const std::string& format, std::uint32_t channels, std::uint64_t target,
                                          int* faulted, std::string* why) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto s = std::make_unique<TakeSession>();
        if (s->begin(format, why) && s->events->channels() == channels && s->recordUntil(target)) return s;
        *why += " (" + std::to_string(s->events ? s->events->channels() : 0) + " channels measured, " +
                std::to_string(s->frames) + " frames recorded)";
        ++*faulted;
        if (s->app) s->end();
    }
    return nullptr;
}

void BM_TakeStopToFinished(benchmark::State& state) {
    constexpr std::uint32_t kChannels = 2;
    constexpr std::uint64_t kTakeFrames = 10 * 48000;
    std::vector<double> toFinished;
    std::uint64_t fileFrames = 0;
    int faulted = 0;
    for (auto _ : state) {
        std::string why;
        auto s = recordedTake("rate=48000,streams=2i", kChannels, kTakeFrames, &faulted, &why);
        if (!s) {
            state.SkipWithError(("the take did not record: " + why).c_str());
            return;
        }
        const std::uint64_t stop = s->app->nextRequestID();
        const std::uint64_t witness = s->app->nextRequestID();
        const auto sent = BenchClock::now();
        s->app->send(vl::HelperEnvelope(vl::HelperEnvelope::currentVersion, s->app->identity(), s->events->epoch(),
                                        stop, HelperOperation::takeStop, s->take->stopBody(witness)));
        HelperPairedReply finished;
        if (!s->awaitReply(HelperOperation::takeStop, stop, vl::kTakePhaseFinished, kTakeReplyPatience, &finished)) {
            state.SkipWithError("no \"finished\"");
            return;
        }
        toFinished.push_back(millis(BenchClock::now() - sent));
        fileFrames = s->fileFrames();
        if (fileFrames != finished.frames) {
            state.SkipWithError("the file does not hold the frames \"finished\" reported");
            return;
        }
        s->end();
    }
    state.counters["take_stop_to_finished_median_ms"] = percentile(toFinished, 0.5);
    state.counters["take_stop_to_finished_max_ms"] = maximum(toFinished);
    state.counters["file_frames"] = static_cast<double>(fileFrames);
    state.counters["faulted_sessions"] = faulted;
}

void BM_StopToFinalWithATakeNearItsLimit(benchmark::State& state) {
    constexpr std::uint32_t kChannels = 8;
    constexpr std::uint64_t kMargin = 48000;  // one second before the writer's limit
    const std::uint64_t target = vl_pair_max_frames(kChannels) - kMargin;
    std::vector<double> toFinal;
    std::uint64_t fileFrames = 0;
    int faulted = 0;
    for (auto _ : state) {
        std::string why;
        auto s = recordedTake("rate=48000,streams=8i", kChannels, target, &faulted, &why);
        if (!s) {
            state.SkipWithError(("the take did not record: " + why).c_str());
            return;
        }
        const auto sent = BenchClock::now();
        s->app->send(HelperOperation::stop);
        BenchClock::time_point final;
        if (!s->events->await(HelperOperation::final, &final)) {
            state.SkipWithError("no final");
            return;
        }
        toFinal.push_back(millis(final - sent));
        s->app->send(HelperOperation::finalAck);
        (void)s->app->wait(5s);
        fileFrames = s->fileFrames();
        if (fileFrames < target) {
            state.SkipWithError("the session's stop did not finish the take's file");
            return;
        }
    }
    state.counters["stop_to_final_median_ms"] = percentile(toFinal, 0.5);
    state.counters["stop_to_final_max_ms"] = maximum(toFinal);
    state.counters["file_frames"] = static_cast<double>(fileFrames);
    state.counters["faulted_sessions"] = faulted;
}

BENCHMARK(BM_TakeStopToFinished)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StopToFinalWithATakeNearItsLimit)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
