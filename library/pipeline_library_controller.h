#pragma once
// The app-side editor of the pipeline library: named editing operations on one
// PipelineLibrary value, whole-library commits after validation, and a revision
// per pipeline of the part of the library that pipeline's helper depends on.
//
// Threads: none of its own, no lock. Every member runs on the caller's thread and
// calls must not overlap (the app calls it from its main thread only).
//
//   vl::PipelineLibraryController editor(vl::PipelineLibrary::decode(bytes));
//   editor.create();                            // throws vl::PipelineEditError
//   editor.addFilter(1);
//   editor.commitValidatedLibrary(changed, editor.library());  // optimistic check
//   editor.enableHelperRevisionTracking();
//   std::optional<std::uint64_t> rev = editor.helperRevision(pipelineID);
//
// Every failing operation throws a PipelineEditError with one complete sentence
// (or passes on the error of the encoder, decoder, filter catalog or an edit
// callback) and leaves the library, the selection and the revision fields as
// they were. Each change of the library, also each step of an operation that
// changes it in several steps, runs the change hook once: it counts the change
// and, while tracking is on, updates the helper revisions.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/pipeline_library.h"
#include "platform/json.h"
#include "platform/sha256.h"

namespace vl {

class PipelineLibraryController final {
public:
    static constexpr std::size_t kMaximumPipelineNameCharacters = 80;
    static constexpr std::size_t kMaximumInputNameCharacters = 120;
    static constexpr std::size_t kMaximumPresetNameCharacters = 80;
    static constexpr std::size_t kMaximumUIDBytes = 1024;
    static constexpr std::size_t kMaximumProjectionBytes = 2 * 1024 * 1024;
    static constexpr double kMaximumCanvasCoordinate = PipelineLibrary::maxCanvasCoordinate;
    static constexpr const char* kNewPipelineName = "New microphone";
    static constexpr const char* kCopySuffix = " copy";

    static constexpr const char* kConcurrentChangeMessage =
        "The microphone configuration changed while this edit was being prepared. Try the edit again.";
    static constexpr const char* kMissingPipelineMessage = "Pipeline no longer exists.";
    static constexpr const char* kPipelineLimitMessage = "The library supports up to 32 pipelines.";
    static constexpr const char* kSourceLimitMessage = "The source configuration limit has been reached.";
    static constexpr const char* kKeepOnePipelineMessage = "Keep at least one pipeline.";
    static constexpr const char* kInvalidInputIdentityMessage = "Invalid physical input identity.";
    static constexpr const char* kInputLimitMessage = "The library supports up to 32 configured inputs.";
    static constexpr const char* kChooseMicrophoneMessage = "Choose a physical microphone.";
    static constexpr const char* kFilterLimitMessage = "A pipeline supports up to 12 filters.";
    static constexpr const char* kMissingFilterMessage = "Filter no longer exists.";
    static constexpr const char* kOutputVolumeMessage =
        "Output volume must be between 0 and 1 for an existing microphone.";
    static constexpr const char* kPresetNameMessage = "Choose a named filter; the library supports up to 64 presets.";
    static constexpr const char* kMissingPresetMessage = "Preset no longer exists.";
    static constexpr const char* kPresetTypeMessage = "Preset and filter types do not match.";

    // Takes the library as it is (not validated); tracking starts off.
    explicit PipelineLibraryController(PipelineLibrary library);

    // ---- the library and the selection ----
    PipelineLibrary library() const { return library_; }
    // Replaces the library unvalidated, as one change.
    void setLibrary(PipelineLibrary library);
    // The pipeline named by selectedPipelineID, else the first one; nullopt only
    // for a library without pipelines.
    std::optional<PipelineDocument> selected() const;
    // Library changes made so far (each run of the change hook).
    std::uint64_t changeCount() const { return changeCount_; }

    // Replaces the library by `library` after checking that the current one still
    // equals `replacing`, that it survives encoded() and decode, and that the
    // compiler finds no issue in any pipeline. Stores the decoded value.
    void commitValidatedLibrary(const PipelineLibrary& library, const PipelineLibrary& replacing);
    void select(const Uuid& pipelineID);
    void setOptions(bool automatic, bool notifications);
    // Applies `change` to a copy of the selected pipeline and stores it; an error
    // thrown by `change` passes through and nothing is stored.
    void edit(const std::function<void(PipelineDocument&)>& change);

    // ---- pipelines ----
    void create();
    void duplicate();
    void removePipeline();
    // Swaps the selected pipeline with the one `distance` places away; nothing
    // when that lies outside the list.
    void movePipeline(std::int64_t distance);

    // ---- inputs ----
    void configureInput(std::string_view uid, std::string_view name);
    void useInput(const Uuid& inputID, bool enabled);
    void assignSource(std::string_view uid, std::string_view name);

    // ---- filters, presets, canvas and volume ----
    void addFilter(std::int32_t typeID);
    void updateParameter(const Uuid& nodeID, const std::string& key, double value);
    void moveFilter(const Uuid& nodeID, std::int64_t delta);
    void removeFilter(const Uuid& nodeID);
    void toggleFilter(const Uuid& nodeID);
    void setPosition(const Uuid& nodeID, double x, double y);
    // The pipeline `pipelineID`, or the selected one when absent.
    void setOutputVolume(double volume, std::optional<Uuid> pipelineID = std::nullopt);
    void savePreset(const Uuid& filterID, std::string_view name);
    void applyPreset(const Uuid& presetID, const Uuid& filterID);

    // ---- helper projection and revisions ----
    // The sorted-keys JSON of what the helper of `pipelineID` depends on: the
    // document without measuredSourceFormat, the inputs it lists and the two
    // options. Nullopt for a missing pipeline, an input id without configured
    // input, an unwritable value or more than 2 MiB.
    static std::optional<std::string> helperProjection(const Uuid& pipelineID, const PipelineLibrary& library);
    void enableHelperRevisionTracking();
    // The pipeline's revision while tracking is on and not exhausted and the
    // pipeline has a projection.
    std::optional<std::uint64_t> helperRevision(const Uuid& pipelineID) const;

    bool helperTracking() const { return helperTracking_; }
    bool helperTrackingExhausted() const { return helperTrackingExhausted_; }
    std::uint64_t helperRevisionClock() const { return helperRevisionClock_; }
    const std::map<Uuid, std::uint64_t>& helperRevisions() const { return helperRevisions_; }
    // Tests only: starts the revision clock at `clock` to reach its end.
    void setHelperRevisionClockForTesting(std::uint64_t clock) { helperRevisionClock_ = clock; }

private:
    using Projections = std::map<Uuid, std::optional<std::string>>;

    // The one way the library changes: store, count, update revisions.
    void change(PipelineLibrary next);
    // Index of the pipeline named by selectedPipelineID.
    std::optional<std::size_t> selectedIndex() const;
    // Runs `change` on the selected pipeline; false (nothing stored) when
    // selectedPipelineID names no pipeline.
    bool editSelected(const std::function<void(PipelineDocument&)>& change);
    void observeHelperMutation(const PipelineLibrary& previous);
    Projections projections(const PipelineLibrary& library) const;
    void handOutRevision(const Uuid& pipelineID);

    PipelineLibrary library_;
    bool helperTracking_ = false;
    bool helperTrackingExhausted_ = false;
    std::uint64_t helperRevisionClock_ = 0;
    std::map<Uuid, std::uint64_t> helperRevisions_;
    // Projections of library_, kept from the last revision update.
    std::optional<Projections> currentProjections_;
    std::uint64_t changeCount_ = 0;
};

// Records that a saved library holds, for one enabled pipeline, the same helper
// projection as a controller at a given revision.
struct HelperSavedOnReceipt {
    HelperSavedOnReceipt(const Uuid& pipelineID, std::uint64_t revision, const platform::Sha256Digest& digest)
        : pipelineID(pipelineID), revision(revision), projectionDigest(digest) {}

    const Uuid pipelineID;
    const std::uint64_t revision;
    const platform::Sha256Digest projectionDigest;

    // A record when `saved` decodes as a library in which the pipeline is enabled,
    // the controller's pipeline is enabled and has a revision, and the two
    // projections are equal byte for byte.
    static std::optional<HelperSavedOnReceipt> verify(std::span<const std::uint8_t> saved,
                                                      const PipelineLibraryController& controller,
                                                      const Uuid& pipelineID);
    // Whether the controller still has this revision and projection of the
    // pipeline, and the pipeline is enabled.
    bool matches(const PipelineLibraryController& controller) const;
};

}  // namespace vl
