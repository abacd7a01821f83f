// Real-time cost of the paired-take paths: one push of a full block into the
// writer's ring, and one render of the player.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "native/pair_playback.h"
#include "native/pair_writer.h"

namespace {

// Both benchmarks keep their take in a temporary directory and reach it through that directory's
// descriptor. A writer goes through create, commit and activate before its first push, and drains
// then catch the written count up with the pushed one. The push benchmark keeps drains and changes
// of writer off the clock. The render benchmark first records and finalizes a whole take, then
// loads it from the same directory and times seek, play and render together.
struct Dir {
    std::string path;
    int fd = -1;
    Dir() {
        // mkdtemp replaces the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/vlbench-XXXXXX";
        path = ::mkdtemp(tmpl);
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Dir() {
        ::unlinkat(fd, kVLPairPendingName, 0);
        ::unlinkat(fd, kVLPairCurrentName, 0);
        ::close(fd);
        ::rmdir(path.c_str());
    }
};

// Push of `frames` frames of `channels` channels; the ring is reset by a fresh
// drain whenever it fills, outside the timed region.
void BM_PairPush(benchmark::State& state) {
    const auto channels = static_cast<std::uint32_t>(state.range(0));
    const auto frames = static_cast<std::uint32_t>(state.range(1));
    Dir dir;
    int err = 0;
    VLPairWriter* w = vl_pair_create_channels_at(dir.fd, vl_pair_max_frames(channels), channels, &err);
    vl_pair_commit(w);
    vl_pair_activate(w);
    std::vector<float> pre(std::size_t{frames} * channels, 0.25f), post(pre.size(), -0.25f);
    std::uint64_t pushed = 0;
    for (auto _ : state) {
        // Checked before the push so that no block crosses the take's limit. With 720,000 frames
        // at 8 channels and blocks of 2048, 351 pushes make 718,848; one more would make 720,896,
        // so a new writer takes over.
        if (vl_pair_frames(w) + frames > vl_pair_max_frames(channels) ||
            vl_pair_state(w) != kVLPairStateRecording) {
            state.PauseTiming();
            vl_pair_destroy(w);
            ::unlinkat(dir.fd, kVLPairCurrentName, 0);
            w = vl_pair_create_channels_at(dir.fd, vl_pair_max_frames(channels), channels, &err);
            vl_pair_commit(w);
            vl_pair_activate(w);
            state.ResumeTiming();
        }
        vl_pair_push(w, pre.data(), post.data(), frames);
        pushed += frames;
        // Blocks of 2048 reach this at the 40th undrained push (81,920 frames), blocks of 512 at
        // the 157th (80,384).
        if (vl_pair_frames(w) - vl_pair_written_frames(w) > 80000) {
            state.PauseTiming();
            while (vl_pair_written_frames(w) < vl_pair_frames(w)) vl_pair_drain(w);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(pushed));
    vl_pair_destroy(w);
}
BENCHMARK(BM_PairPush)->Args({2, 512})->Args({8, 2048});

void BM_PairRender(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    Dir dir;
    int err = 0;
    VLPairWriter* w = vl_pair_create_channels_at(dir.fd, 96000, 2, &err);
    vl_pair_commit(w);
    vl_pair_activate(w);
    std::vector<float> pre(2048 * 2, 0.25f), post(pre.size(), -0.25f);
    // 46 blocks of 2048 are 94,208 frames, within the 96,000 asked for above; a 47th would pass
    // it.
    for (int i = 0; i < 46; ++i) {
        vl_pair_push(w, pre.data(), post.data(), 2048);
        vl_pair_drain(w);
    }
    vl_pair_finalize(w);
    vl_pair_destroy(w);
    VLPairPlayback* p = vl_pair_playback_load_at(dir.fd, &err);
    std::vector<float> out(std::size_t{frames} * 2);
    float* bufs[] = {out.data()};
    const std::uint32_t chans[] = {2};
    for (auto _ : state) {
        // Going back to frame 0 makes each iteration start from the same place in the take.
        vl_pair_playback_seek(p, 0);
        vl_pair_playback_play(p, 1);
        vl_pair_playback_render_buffers(p, bufs, chans, 1, frames);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * frames);
    vl_pair_playback_destroy(p);
}
BENCHMARK(BM_PairRender)->Arg(512);

}  // namespace
