// The runner's library commands against the real helper: an edit the editor refuses
// is told in its sentence and changes nothing; an edit of the running pipeline starts
// a new helper session at the pipeline's new helper revision; "lib save" writes the
// file, and the file read back holds the edit.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "model/filter_catalog.h"
#include "model/pipeline_library.h"

namespace {

using namespace vl;

// The process ID keeps the files of test processes running side by side apart; within one process
// only the name does, so each file needs its own.
std::string tempPath(const std::string& name) {
    return "/tmp/vl_app_library_" + std::to_string(::getpid()) + "_" + name;
}

// A file that can't be opened gives an empty string, so a run without output fails in the text
// checks below.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RunnerLibraryProcess, ARefusedEditChangesNothingAndAnEditOfTheRunningPipelineIsRunSavedAndReadBack) {
    PipelineLibrary lib;
    lib.inputs = {{Uuid::random(), "usb-mic", "USB Mic"}};
    PipelineDocument d;
    d.id = Uuid::random();
    d.name = "Voice";
    d.enabledIntent = true;
    d.inputIDs = {lib.inputs[0].id};
    FilterNode hp = FilterCatalogAdapter::makeNode(2);
    // The starting cutoff differs from both edits, 5 and 150, so a 150 in the saved file can only
    // come from the accepted edit.
    hp.parameters["frequencyHz"] = 120;
    d.filters = {hp};
    d.output = PipelineOutput{.id = Uuid::random(), .name = "Voice mic", .matchSource = true, .volume = 1.0};
    d.connectOrderedPath();
    lib.pipelines = {d};
    lib.selectedPipelineID = d.id;
    const std::string path = tempPath("library.json"), commands = tempPath("commands"), out = tempPath("out");
    {
        const auto bytes = lib.encoded();
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the runner opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    // The save comes after both edits, so the file shows the outcome of each. The stop ends the
    // run ahead of its 20 seconds.
    std::ofstream(commands) << "lib param 1 frequencyHz 5\n"
                               "lib param 1 frequencyHz 150\n"
                               "lib save\n"
                               "stop\n";
    // The order of the redirections matters: 2>&1 after >out sends both streams to the one file
    // searched below. With standard input at /dev/null, commands come from the command file alone.
    const std::string command = std::string(VL_STENVO_SESSION_PATH) + " --library " + path + " --commands " +
                                commands + " --seconds 20 >" + out + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    const std::string text = slurp(out);
    // The exit status has a meaning only if the shell exited normally, so this check comes first
    // and ends the test.
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;

    EXPECT_NE(text.find("lib param 1 frequencyHz 5: refused: Cutoff must be between 20.0 and 10000.0"),
              std::string::npos) << text;
    // Revision 2 is expected in three places: this reply, the new session's line and the
    // read-back. Together they tie the running session and the saved file to the same edit.
    EXPECT_NE(text.find("lib param 1 frequencyHz 150: set frequencyHz of \"Voice\". The running pipeline changed "
                        "(helper revision 2)."),
              std::string::npos) << text;
    EXPECT_NE(text.find("A new session for the changed pipeline (configuration revision 2)."), std::string::npos)
        << text;
    EXPECT_NE(text.find("lib save: saved "), std::string::npos) << text;
    EXPECT_NE(text.find("read back: it holds the running pipeline at helper revision 2."), std::string::npos) << text;

    // The string slurp returns lives until the end of this statement, so the view stays valid
    // while decode reads it.
    const PipelineLibrary back = PipelineLibrary::decode(std::string_view(slurp(path)));
    ASSERT_EQ(back.pipelines.size(), 1u);
    ASSERT_EQ(back.pipelines[0].filters.size(), 1u);
    // Decoding the file here checks the saved value without relying on the runner's own read-back
    // message.
    EXPECT_EQ(back.pipelines[0].filters[0].parameters.at("frequencyHz"), 150);
    for (const auto& p : {path, commands, out}) std::remove(p.c_str());
}

}  // namespace
