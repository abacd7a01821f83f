#pragma once
// The worker's private state, shared by the processing and mailbox sources.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "native/audio_worker.h"
#include "native/seqlock.h"
#include "platform/semaphore.h"
#include "platform/thread_role.h"
#include "platform/workgroup.h"

struct VLRealtimeConverter;

namespace vl::worker {

// One mailbox command; every field not set by a call is zero except selectedBlock (-1).
struct Command {
    std::uint32_t kind = 0;  // 1 update, 2 learning, 3 selection, 4 recording
    std::uint32_t blockIndex = 0;
    std::uint32_t action = 0;
    std::uint32_t parameterID = 0;
    std::uint32_t updateCount = 0;
    std::uint32_t hasProfile = 0;
    std::int32_t expectedKind = 0;
    std::int32_t selectedBlock = -1;
    double value = 0;
    double offsetDB = 0;
    VLDSPNoiseProfileV1 profile{};
    VLAudioWorkerProfileUpdate updates[kVLAudioWorkerMaxBlocks]{};
    VLPairWriter* pairWriter = nullptr;
};

enum : std::uint32_t { kCommandUpdate = 1, kCommandLearning = 2, kCommandSelection = 3, kCommandRecording = 4 };
enum : std::uint64_t { kSlotPosted = 1, kSlotTaken = 2, kSlotDone = 3 };

inline constexpr std::size_t kStatsWords = (sizeof(VLAudioWorkerStats) + 7) / 8;

void wake(VLAudioProcessingWorker* w) noexcept;
void latch(VLAudioProcessingWorker* w, std::int32_t code, std::int32_t stage) noexcept;
// The mailbox's step on the worker thread, once per loop turn.
void executeCommand(VLAudioProcessingWorker* w) noexcept;
// Releases every pair writer the mailbox still holds (destroy).
void releaseMailboxWriters(VLAudioProcessingWorker* w) noexcept;

}  // namespace vl::worker

struct VLAudioProcessingWorker {
    VLAudioWorkerConfig config{};
    VLAudioWorkerTestHooks hooks{};

    // Thread state.
    pthread_t thread{};
    std::atomic<std::uint8_t> threadCreated{0}, threadJoined{0}, wakePending{0}, stopRequested{0}, running{0},
        exited{0}, noMoreSends{0};
    std::atomic<std::int32_t> startStatus{0}, readerReady{0}, failed{0}, realtimePolicy{0}, workgroupJoined{0};

    vl::platform::Semaphore wakeSignal, startReport, exitReport, commandDone;
    vl::platform::WorkInterval interval{"Velmora virtual microphone"};
    VLRealtimeConverter* converter = nullptr;

    // Interleaved sample buffers.
    float* input = nullptr;      // channels x 512
    float* converted = nullptr;  // channels x 2,048
    float* output = nullptr;     // channels x 2,048
    float* taps = nullptr;       // channels x (blockCount + 1) x 2,048

    double ticksPerSecond = 1e9;

    // Published counters.
    std::atomic<std::uint64_t> capturedFrames{0}, deliveredFrames{0}, packets{0}, startupExcludedFrames{0},
        driverLatePackets{0}, driverUnderrunFrames{0}, integrityFaults{0}, lastSendHostTime{0};
    std::atomic<double> startupFreshWaitMS{0}, maxWorkerGapMS{0};

    // Private counters and clocks (worker thread; startTime and lastInputTime are
    // set before the thread exists).
    std::uint64_t captured = 0, convertedTotal = 0, packetCount = 0, excluded = 0;
    std::uint64_t startTime = 0, lastInputTime = 0, lastBatchTime = 0, nextStatsPoll = 0;
    std::atomic<std::uint64_t> hardwareStartTime{0};
    bool freshStarted = false;
    double packetAgeMS = 0, sendMS = 0, dspMS = 0, bridgeMS = 0, queueWaitMS = 0, sourceAgeAtArrivalMS = 0;
    bool arrivalTimesValid = false;
    double currentWorkerGapMS = 0, maxWorkerGap = 0;

    // Output epoch tracking.
    std::uint64_t firstEpoch = 0;
    bool epochStable = true;

    // Fault evidence (worker thread; read after the join or behind `failed`).
    std::uint32_t preStopCount = 0, shutdownOverlapCount = 0;
    std::int32_t firstPreStopCode = 0, firstPreStopStage = 0, firstOverlapCode = 0, firstOverlapStage = 0;
    VLAudioWorkerFailure failure{};
    VLReaderUnderrunObservationV1 observation{};

    // Statistics publication.
    vl::SeqLock statsLock;
    std::atomic<std::uint64_t> statsWords[vl::worker::kStatsWords]{};
    std::atomic<std::uint64_t> lastGoodWords[vl::worker::kStatsWords]{};

    // Mailbox.
    vl::platform::ExclusiveRole mailboxCaller;  // one command at a time
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> resultWord{0};
    vl::worker::Command slot{};
    std::int32_t lastResult = 0;
    VLNoiseLearningStatus learningStatus{};
    VLDSPNoiseProfileV1 learnedProfile{};
    std::atomic<VLPairWriter*> pendingRelease{nullptr};
    VLPairWriter* attachedWriter = nullptr;  // worker thread (destroy after the join)
    std::atomic<std::int32_t> selectedBlock{-1};
};
