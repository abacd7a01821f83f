#pragma once
// The session runner's pipeline library, handled as the app handles its own: the
// file's bytes go into an in-memory key-value store under "pipeline.library.v1",
// the naming migration runs over it as at launch, and the library load reads it
// back. Edits go through the editor (PipelineLibraryController) with helper
// revision tracking on, so the runner can tell when an edit changed what the
// running pipeline's helper depends on. "lib save" writes the library's bytes back
// to the file and checks what the file then holds against the editor.
//
//   std::string why;
//   auto lib = RunnerLibrary::open(path, &why);          // nullptr: why holds the sentence
//   auto id = lib->choose(pipelineName, &why);            // the pipeline to run
//   RunnerLibrary::Outcome o = lib->run(command, *id);    // o.text; o.runningChanged
//
// Threads: one owner thread (the runner's).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/runner_commands.h"
#include "library/pipeline_library_controller.h"
#include "platform/key_value_store.h"

namespace vl::app {

class RunnerLibrary {
public:
    static std::unique_ptr<RunnerLibrary> open(const std::string& path, std::string* why);

    // The pipeline named `name`, else the library's selected one, else the first.
    std::optional<Uuid> choose(const std::optional<std::string>& name, std::string* why) const;
    PipelineLibraryController& editor() { return editor_; }
    const PipelineLibraryController& editor() const { return editor_; }
    std::optional<std::uint64_t> revision(const Uuid& pipelineID) const { return editor_.helperRevision(pipelineID); }

    struct Outcome {
        std::string text;             // the outcome in words
        bool runningChanged = false;  // the running pipeline's helper revision moved
    };
    // Runs one lib command; `running` is the pipeline the session runs.
    Outcome run(const RunnerCommand& command, const Uuid& running);

private:
    RunnerLibrary(std::string path, PipelineLibrary library);
    std::string path_;
    platform::InMemoryKeyValueStore store_;
    PipelineLibraryController editor_;
};

}  // namespace vl::app
