#pragma once
// Transport to the virtual microphone driver: driver discovery through the audio
// system's properties, output contexts (at most 8), the shared region each configured
// output writes its frames into, the send path, output volume, and the one-shot socket
// rendezvous that hands the region's descriptor to the driver.
//
// Threads: create/configure/disconnect/destroy and the peer functions run on the
// capture engine's thread; vl_output_send and vl_output_ack_volume on the worker's
// real-time thread (no locks, no allocation); heartbeat, counters, volume and the
// retained observation may run concurrently with the worker.
//
// Teardown order: configure (which replaces an output's session), disconnect and
// destroy free the session and region the send path reads, and vl_driver_disconnect
// also the legacy output the vl_driver_* forwarders look up. The worker sending on
// that output must have stopped first (the engine stops its worker before it
// reconfigures or tears down an output). Debug builds count the threads inside the
// send path of each output and assert that none is when these calls begin.
//
// The calls are split by concern over driver_bridge_discovery.cpp (discovery and
// capability), driver_bridge_rendezvous.cpp (rendezvous and peer checks),
// driver_bridge_region.cpp (the shared region), driver_bridge_outputs.cpp (output
// contexts and configuration), driver_bridge_send.cpp (send path, counters and
// volume), driver_bridge_legacy.cpp (the legacy single output) and
// timeline_writer.cpp.
#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct VLOutputContext VLOutputContext;

struct VLDriverStats {
    std::uint64_t underrunFrames;
    std::uint64_t latePackets;
    std::uint32_t ready;
    std::uint32_t transportFrames;
    std::uint32_t deviceLatencyFrames;
    std::uint32_t channelCount;
    std::uint64_t integrityFaults;
};

struct VLOutputStats {
    VLDriverStats stats;
    std::uint32_t silent;
    std::uint32_t readerFeedingLow;
    std::uint32_t readerStateLow;
    std::uint32_t reserved;
};

struct VLOutputVolumeSnapshot {
    std::uint64_t epoch;
    std::uint64_t volumeWord;
    std::uint64_t ackWord;
};

struct VLOutputRetainedObservationV1 {
    std::uint32_t version;
    std::uint32_t source;
    std::uint64_t epoch;
    std::uint32_t attached;
    std::uint32_t active;
    std::int32_t lifecycleError;
    std::int32_t statsStatus;
    VLDriverStats stats;
};

struct VLTransportDiagnostic {
    std::int32_t stage;
    std::int32_t error;
    std::int32_t driverStage;
    std::int32_t driverError;
    std::int32_t releaseStatus;
};

struct VLConfigPropertyEvidenceV1 {
    std::uint32_t version;
    std::uint32_t propertyAttempted;
    std::uint32_t localFieldsPresent;
    std::uint32_t served;
    std::uint32_t attachedAtReturn;
    std::uint32_t cleanupAttempted;
    std::int32_t propertyStatus;
    std::int32_t cleanupStatus;
};

struct VLDriverPeerDescriptorV1 {
    std::uint32_t version;
    std::uint32_t protocolVersion;
    std::uint32_t peerPID;
    std::uint32_t peerUID;
    std::uint32_t maxOutputs;
    std::uint32_t flags;
    std::uint32_t maxChannels;
    std::uint32_t pluginID;
    std::uint64_t driverEpoch;
    std::uint64_t regionBytes;
    std::uint64_t mappedBytes;
};

struct VLDriverCapabilities {
    std::uint32_t version;
    std::uint32_t pid;
    std::uint32_t uid;
    std::uint32_t maxOutputs;
    std::uint32_t flags;
    std::uint32_t maxChannels;
};

struct VLTransportIdentity {
    std::uint32_t version;
    std::uint32_t pid;
    std::uint32_t uid;
};

// Driver discovery.
std::uint32_t vl_driver_find() noexcept;
std::int32_t vl_driver_check_protocol(std::uint32_t driverObjectID) noexcept;
std::int32_t vl_driver_get_capabilities(std::uint32_t driverObjectID, VLDriverCapabilities* out) noexcept;
std::int32_t vl_driver_get_transport_identity(std::uint32_t driverObjectID, VLTransportIdentity* out) noexcept;

// Output contexts and configuration.
std::int32_t vl_output_copy_uid(const char* uuid, char* out, std::uint32_t size) noexcept;
VLOutputContext* vl_output_create(std::uint32_t driverObjectID, const char* uuid, std::int32_t* status) noexcept;
std::int32_t vl_output_configure(VLOutputContext* ctx, const char* name, std::int32_t present, std::int32_t match,
                                 std::int32_t active, std::uint32_t transportFrames, double initialVolume,
                                 std::uint32_t channelCount, std::uint32_t seedVolume) noexcept;
std::int32_t vl_output_disconnect(VLOutputContext* ctx) noexcept;
std::int32_t vl_output_destroy(VLOutputContext* ctx) noexcept;
std::int32_t vl_output_peer_dead(VLOutputContext* ctx) noexcept;
std::int32_t vl_output_pin_pool_peer(VLOutputContext* ctx, std::uint32_t pid, std::uint32_t uid,
                                     std::uint32_t priorPID, std::uint32_t priorUID) noexcept;
std::int32_t vl_output_driver_candidate_v1(VLOutputContext* ctx, VLDriverPeerDescriptorV1* out,
                                           std::uint32_t size) noexcept;
std::int32_t vl_output_authenticated_peer_v1(VLOutputContext* ctx, VLDriverPeerDescriptorV1* out,
                                             std::uint32_t size) noexcept;
VLTransportDiagnostic vl_output_diagnostic(VLOutputContext* ctx) noexcept;
std::int32_t vl_output_config_property_evidence_v1(VLOutputContext* ctx, VLConfigPropertyEvidenceV1* out,
                                                   std::uint32_t size) noexcept;
std::uint64_t vl_output_transport_local_peak_bytes() noexcept;

// Send path, counters and volume.
std::int32_t vl_output_send(VLOutputContext* ctx, const float* samples, std::uint32_t frames,
                            std::uint32_t sampleCount, std::uint64_t captureHostTime) noexcept;
std::int32_t vl_output_heartbeat(VLOutputContext* ctx) noexcept;
std::int32_t vl_output_get_stats(VLOutputContext* ctx, VLOutputStats* out) noexcept;
std::int32_t vl_output_get_volume(VLOutputContext* ctx, VLOutputVolumeSnapshot* out) noexcept;
std::int32_t vl_output_set_volume(VLOutputContext* ctx, double volume, std::uint64_t expectedWord,
                                  VLOutputVolumeSnapshot* out) noexcept;
void vl_output_ack_volume(VLOutputContext* ctx, std::uint64_t volumeWord) noexcept;
void vl_output_deactivate(VLOutputContext* ctx) noexcept;
std::int32_t vl_output_retained_observation_v1(VLOutputContext* ctx, std::uint64_t epoch,
                                               VLOutputRetainedObservationV1* out, std::uint32_t size) noexcept;

// The legacy single output, addressed by the driver object id.
std::int32_t vl_driver_configure(std::uint32_t driverObjectID, const char* name, std::int32_t present,
                                 std::int32_t match, std::int32_t active, std::uint32_t transportFrames,
                                 double initialVolume, std::uint32_t channelCount, std::uint32_t seedVolume) noexcept;
std::int32_t vl_driver_send(std::uint32_t driverObjectID, const float* samples, std::uint32_t frames,
                            std::uint32_t sampleCount, std::uint64_t captureHostTime) noexcept;
std::int32_t vl_driver_heartbeat(std::uint32_t driverObjectID) noexcept;
void vl_driver_deactivate(std::uint32_t driverObjectID) noexcept;
std::int32_t vl_driver_get_stats(std::uint32_t driverObjectID, VLDriverStats* out) noexcept;
std::int32_t vl_driver_get_volume(std::uint32_t driverObjectID, VLOutputVolumeSnapshot* out) noexcept;
std::int32_t vl_driver_set_volume(std::uint32_t driverObjectID, double volume, std::uint64_t expectedWord,
                                  VLOutputVolumeSnapshot* out) noexcept;
void vl_driver_ack_volume(std::uint32_t driverObjectID, std::uint64_t volumeWord) noexcept;
std::int32_t vl_driver_peer_dead(std::uint32_t driverObjectID) noexcept;
std::int32_t vl_driver_disconnect(std::uint32_t driverObjectID) noexcept;
VLTransportDiagnostic vl_driver_transport_diagnostic() noexcept;

}  // extern "C"

static_assert(sizeof(VLDriverStats) == 40);
static_assert(sizeof(VLOutputStats) == 56);
static_assert(sizeof(VLOutputRetainedObservationV1) == 72);
static_assert(sizeof(VLConfigPropertyEvidenceV1) == 32);
static_assert(sizeof(VLDriverPeerDescriptorV1) == 56);

namespace vlshared {

// Region layout (byte offsets; little-endian words).
constexpr std::uint64_t kMagic = 0x564C534841524536ull;  // "VLSHARE6"
constexpr std::uint32_t kVersion = 6;
constexpr std::uint32_t kRegionBytes = 1311040;
constexpr std::size_t kOffMagic = 0, kOffVersion = 8, kOffSize = 12, kOffHelperPID = 16, kOffHelperUID = 20,
                      kOffDriverPID = 24, kOffDriverUID = 28, kOffEpoch = 32, kOffAttachHostTime = 40,
                      kOffHostTicksPerSecond = 48, kOffTransportFrames = 56, kOffSilent = 60, kOffActive = 64,
                      kOffHeartbeat = 72, kOffLastSend = 80, kOffWriteStart = 88, kOffWriteEnd = 96,
                      kOffLatePackets = 104, kOffDriverAttached = 128, kOffReaderState = 136,
                      kOffReaderFeeding = 144, kOffUnderrunFrames = 152, kOffLifecycleError = 160,
                      kOffVolumeWord = 168, kOffVolumeAck = 176, kOffChannelCount = 184, kOffMappedBytes = 188,
                      kOffFrames = 192, kOffOutputUID = 1310912;
constexpr std::uint32_t kRingFrames = 32768;
constexpr std::uint32_t kFrameBytes = 40;
constexpr float kVolumeFloor = 1.584893192461114e-5f;  // -96 dB; compared in double below
constexpr double kVolumeFloorD = 1.584893192461114e-5;

std::uint64_t pageRoundedLength() noexcept;
bool volumeWordValid(std::uint64_t word) noexcept;
std::uint64_t volumeWord(std::uint32_t generation, float value) noexcept;

// The step of the local setup the calling thread is running (diagnostic stages).
extern thread_local std::int32_t diagnosticStage;

struct Mapping {
    std::uint8_t* base = nullptr;
    int fd = -1;
    std::uint64_t length = 0;
    bool locked = false;
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
};

// Makes, sizes, maps and initialises a region; nullptr with errno set on failure.
Mapping* create(std::uint32_t driverPID, std::uint32_t driverUID, std::uint64_t epoch, std::uint32_t transportFrames,
                std::uint32_t channelCount, const char* outputUID, bool silent) noexcept;
// Maps a region descriptor (taking ownership of it) and locks it; initialises or verifies.
Mapping* mapFD(int fd, bool initialise) noexcept;

struct Rendezvous {
    int socket = -1;
    // A process handle (pidfd) of the authenticated driver, taken with its credentials;
    // the caller takes it over after a successful serve().
    int peerProcess = -1;
    char socketPath[104] = {};
    char directoryPath[104] = {};
    Rendezvous() = default;
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;
    ~Rendezvous();
    // Directory "/tmp/vl-shared-<euid>-<epoch hex>" (0700, granted to the driver) and a
    // listening socket "control" inside it. Returns false with errno and the stage set.
    bool open(std::uint32_t driverUID, std::uint64_t epoch) noexcept;
    // Accepts one connection within 2 s, checks the peer (and opens its process
    // handle), the epoch, hands over the region's descriptor and waits for 'A'. Returns
    // false with errno set.
    bool serve(const Mapping& mapping, std::uint32_t driverPID, std::uint32_t driverUID,
               std::uint64_t epoch) noexcept;
};

bool grantPath(const char* path, std::uint32_t driverUID, bool isDirectory) noexcept;
// Moves exactly `length` bytes before the steady-clock deadline (ns); false with errno.
bool transfer(int socket, void* buffer, std::size_t length, bool sending, std::int64_t deadlineNs) noexcept;

}  // namespace vlshared

namespace vl {

// Resamples the worker's 48 kHz blocks onto the driver's timeline and publishes the
// frames into the region's ring. One per session; one caller (the send path).
struct TimelineWriter {
    static constexpr std::uint32_t kHistory = 256;
    static constexpr std::uint32_t kStaging = 4096;
    static constexpr std::uint32_t kWindow = 512;
    static constexpr std::uint32_t kPhases = 1024;
    static constexpr std::uint32_t kTaps = 128;
    static constexpr std::uint32_t kDelay = 65;
    static constexpr std::uint32_t kBatch = 4;  // output frames interpolated together

    struct Observation {
        double t;
        double y;
    };

    std::uint8_t* ring = nullptr;
    std::uint32_t channels = 0;
    float history[kHistory][8] = {};
    float staging[kStaging][8] = {};
    std::int32_t status = 0;
    bool started = false;
    bool locked = false;
    double lastPosition = 0;
    double expectedPosition = 0;
    double ratio = 1.0;
    std::uint32_t lastFrames = 0;
    std::uint64_t inputFrames = 0;
    std::uint64_t nextOutputFrame = 0;
    std::int64_t firstWritten = -1;
    std::int64_t lastWritten = -1;
    Observation window[kWindow] = {};
    std::uint32_t head = 0;
    std::uint32_t count = 0;
    std::uint64_t baseCount = 0;
    double basePosition = 0;
    double sumT = 0, sumY = 0, sumTT = 0, sumTY = 0, sumTTT = 0, sumTTTT = 0, sumTTY = 0;

    TimelineWriter(std::uint8_t* ringBase, std::uint32_t channelCount) noexcept;

    bool push(const float* samples, std::uint32_t frames, double position) noexcept;
    void observe(double position) noexcept;
    bool clockFit(double& position, double& rate) const noexcept;
    bool interpolate(double x, float* out) const noexcept;
    // Up to kBatch positions at once, each exactly as interpolate; the index of the
    // first that fails (with its channels before the failing one written), or n.
    std::uint32_t interpolateBatch(const double* x, std::uint32_t n, float (*out)[8]) const noexcept;

    // The shared kernel: kPhases + 1 rows of kTaps taps.
    static const float (*kernel() noexcept)[kTaps];

private:
    bool reset() noexcept;
    void addSums(double t, double y, double sign) noexcept;
};

}  // namespace vl
