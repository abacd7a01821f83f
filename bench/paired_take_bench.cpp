// Paired-take controller work: finishing a maximal take, and one drain tick.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "native/pair_writer.h"

namespace {

constexpr std::uint32_t kChannels = 8;
constexpr std::uint32_t kTickFrames = 960;  // 20 ms at 48 kHz

// A private take directory under the temporary directory.
struct BenchDir {
    std::string path;
    int fd = -1;
    BenchDir() {
        std::string tmpl = "/tmp/vlbench-XXXXXX";
        path = ::mkdtemp(tmpl.data());
        ::chmod(path.c_str(), 0700);
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~BenchDir() {
        ::unlinkat(fd, kVLPairCurrentName, 0);
        ::unlinkat(fd, kVLPairPendingName, 0);
        ::close(fd);
        ::rmdir(path.c_str());
    }
};

void pushBlock(VLPairWriter* w, const std::vector<float>& block, std::uint32_t frames) {
    vl_pair_push(w, block.data(), block.data(), frames);
}

// The finish work of a take at its frame limit (720,000 frames at 8 channels):
// stop, finalize (drain the rest, header, sync, close), close the directory and
// destroy the writer. Filling the take is not timed.
void BM_FinishMaximalTake(benchmark::State& state) {
    BenchDir dir;
    const std::uint64_t limit = vl_pair_max_frames(kChannels);
    std::vector<float> block(std::size_t{kVLPairMaxPushFrames} * kChannels, 0.25f);
    for (auto _ : state) {
        state.PauseTiming();
        int err = 0;
        VLPairWriter* w = vl_pair_create_channels_at(dir.fd, limit, kChannels, &err);
        vl_pair_commit(w);
        vl_pair_activate(w);
        while (vl_pair_state(w) == kVLPairStateRecording) {
            pushBlock(w, block, kVLPairMaxPushFrames);
            // Leave the last pushes in the ring for the finalize to drain.
            if (vl_pair_frames(w) + 4 * kVLPairMaxDrainFrames < limit) vl_pair_drain(w);
        }
        state.ResumeTiming();
        vl_pair_stop(w);
        benchmark::DoNotOptimize(vl_pair_finalize(w));
        benchmark::DoNotOptimize(vl_pair_written_frames(w));
        benchmark::DoNotOptimize(vl_pair_close_owned_directory(w));
        vl_pair_destroy(w);
    }
}
BENCHMARK(BM_FinishMaximalTake)->Unit(benchmark::kMillisecond)->Iterations(5);

// One drain tick with 20 ms of 8-channel audio waiting in the ring.
void BM_DrainTick(benchmark::State& state) {
    BenchDir dir;
    std::vector<float> block(std::size_t{kTickFrames} * kChannels, 0.25f);
    int err = 0;
    VLPairWriter* w = nullptr;
    std::uint64_t pushed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (w == nullptr || pushed + kTickFrames > vl_pair_max_frames(kChannels)) {
            if (w) {
                vl_pair_finalize(w);
                vl_pair_close_owned_directory(w);
                vl_pair_destroy(w);
            }
            w = vl_pair_create_channels_at(dir.fd, vl_pair_max_frames(kChannels), kChannels, &err);
            vl_pair_commit(w);
            vl_pair_activate(w);
            pushed = 0;
        }
        pushBlock(w, block, kTickFrames);
        pushed += kTickFrames;
        state.ResumeTiming();
        benchmark::DoNotOptimize(vl_pair_drain(w));
        benchmark::DoNotOptimize(vl_pair_state(w));
        benchmark::DoNotOptimize(vl_pair_frames(w));
    }
    vl_pair_finalize(w);
    vl_pair_close_owned_directory(w);
    vl_pair_destroy(w);
}
BENCHMARK(BM_DrainTick)->Unit(benchmark::kMicrosecond);

}  // namespace
