#pragma once
// What the session runner (stenvo-session) decides before it starts a helper and how
// it puts the helper's events into words: its command line, the configuration it
// sends (from a pipeline library or the default chain), the simulated input device,
// and the texts of levels, faults and the final report.
//
//   std::string why;
//   auto options = parseSessionRunnerOptions(args, &why);          // nullopt: usage error
//   auto plan = planSession(*options, &why);                       // nullopt: why holds sentences
//   plan->configuration, plan->identity, plan->inputs, plan->startBody
//   describeFault(faultBody) -> "Invalid helper configuration. (code -70109, stage 1)"
//
// Threads: plain functions of their arguments; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runner_audio.h"
#include "model/pipeline_configuration.h"
#include "protocol/helper_envelope.h"
#include "protocol/helper_fault_evidence.h"
#include "protocol/helper_final_evidence.h"
#include "protocol/helper_session_bodies.h"

namespace vl::app {
class RunnerLibrary;
}

namespace vl::helper {

// The runner's own exit for a command line or a library it refuses (no helper started).
inline constexpr int kRunnerRefusedExit = 2;

enum class RunnerSignal { speech, sine };

struct SessionRunnerOptions {
    std::optional<std::string> libraryPath;
    std::optional<std::string> pipelineName;
    double seconds = 10;
    bool absent = false;                     // a sourceless microphone
    RunnerSignal signal = RunnerSignal::speech;
    double rate = 44100;
    std::uint32_t channels = 2;
    double takeSeconds = 2;                  // the short take recorded after ready; 0: none
    std::optional<std::string> commandsPath; // commands from this file (no automatic take), else standard input
    int retries = 0;                         // new sessions after a fault that offers Retry
    bool help = false;
    app::RunnerAudioOptions audio;           // the audio system and, with PipeWire, the input
};

std::string sessionRunnerUsage();
// nullopt and a sentence in `error` for a command line it cannot use.
std::optional<SessionRunnerOptions> parseSessionRunnerOptions(const std::vector<std::string>& args,
                                                               std::string* error);

struct SessionPlan {
    PipelineConfiguration configuration;
    HelperIdentity identity;          // sourceObjectID is filled in once the helper runs
    std::string deviceUID;            // empty when sourceless
    std::string deviceName;
    std::string inputs;               // the simulated devices (VL_SIM_INPUTS form)
    std::string pipelineName;         // the library pipeline's name, or "default chain"
    Bytes configurationBytes;
    Bytes configurationDigest;
    // With --library: the library as the editor holds it, and the pipeline that runs.
    std::shared_ptr<app::RunnerLibrary> library;
    std::optional<Uuid> pipelineID;
};

// The configuration, device and identity of the run; nullopt with the library's,
// the pipeline lookup's or the compiler's sentences (one per line) in `error`.
// With `library`, its editor's current library is run instead of the file's, and with
// `running` that pipeline (a new session after an edit); the configuration revision
// is the pipeline's helper revision.
std::optional<SessionPlan> planSession(const SessionRunnerOptions& options, std::string* error,
                                       std::shared_ptr<app::RunnerLibrary> library = nullptr,
                                       std::optional<Uuid> running = std::nullopt);

// Why a session that ended with this first fault and final report is not retried
// under --retry; none when it is: a fault that offers Retry (-70001, -70113) and a
// final report that confirms the shutdown.
std::optional<std::string> retryRefusal(const std::optional<HelperFailureBody>& firstFault,
                                        const std::optional<HelperFinalBody>& final);

// The plan of the session that retries `plan` after a fault: the same device and
// identity in a new generation, its chain and output volume as they stood (a volume
// of none keeps the plan's); nullopt and a sentence in `error` when it cannot be encoded.
std::optional<SessionPlan> retryPlan(const SessionPlan& plan, const std::vector<FilterNode>& chain,
                                     std::optional<double> volume, std::string* error);

// The default chain: high pass at 100 Hz, noise gate, compressor, ceiling at -1 dBFS.
std::vector<FilterNode> defaultRunnerChain();

// "-23.4 dBFS [#########-----------]"; a missing level reads "  -inf dBFS".
std::string levelText(std::optional<double> dbfs);
// "The sentence. (code C, stage S)".
std::string describeFault(const HelperFailureBody& fault);
// A fault at the running stage 8 other than a timeline discontinuity says the source
// may be missing: the app then stops with a source-loss body (sourceLossStopBody).
bool faultSaysSourceMayBeMissing(const HelperFailureBody& fault);
HelperSourceLossStop sourceLossStopBody(const HelperIdentity& identity);
// The final report in words, one line each.
std::vector<std::string> describeFinal(const HelperFinalBody& body);

}  // namespace vl::helper
