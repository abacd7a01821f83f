// The private PipeWire every test of this label starts, and the tone source it records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/private_pipewire.h"
#include "tests/support/tone_source.h"

namespace {

// Checks the private PipeWire and tone source that other tests rely on. One test starts an
// instance, publishes a tone source, reads the node list back through PipeWire's own tools, then
// removes the source and shuts the instance down. The other gives a tone source an empty runtime
// directory and expects a connection error. Both steer PipeWire through process-wide environment
// variables.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

TEST(PipeWireInstance, StartsPrivatelyListsATonesSourceUntilItIsRemovedAndRestoresTheEnvironment) {
    ::setenv("PIPEWIRE_REMOTE", "elsewhere", 1);
    // The "<unset>" marker keeps a missing variable apart from an empty one, so the comparison
    // after shutdown also notices a variable left behind empty.
    const std::string runtimeBefore = envOr("XDG_RUNTIME_DIR", "<unset>");
    std::unique_ptr<vltest::PrivatePipeWire> pw;
    VL_START_PRIVATE_PIPEWIRE(pw);
    EXPECT_EQ(envOr("XDG_RUNTIME_DIR", ""), pw->runtimeDir());
    // PipeWire clients read this variable to pick their daemon, so leaving "elsewhere" in place
    // would lead them away from the private instance.
    EXPECT_EQ(std::getenv("PIPEWIRE_REMOTE"), nullptr);

    {
        vltest::ToneSource tone({.name = "vl-test-tone", .description = "Test Tone"});
        ASSERT_TRUE(tone.ok()) << tone.error();
        EXPECT_NE(tone.serial(), 0u);
        const auto [status, nodes] = pw->runTool("pw-cli", {"ls", "Node"});
        ASSERT_EQ(status, 0);
        EXPECT_NE(nodes.find("node.name = \"vl-test-tone\""), std::string::npos) << nodes;
        EXPECT_NE(nodes.find("node.description = \"Test Tone\""), std::string::npos) << nodes;
        EXPECT_NE(nodes.find("media.class = \"Audio/Source\""), std::string::npos) << nodes;

        tone.remove();
        // No polling here: the node must be out of the list once remove() has returned, while the
        // ToneSource object still exists.
        const auto [status2, after] = pw->runTool("pw-cli", {"ls", "Node"});
        ASSERT_EQ(status2, 0);
        EXPECT_EQ(after.find("vl-test-tone"), std::string::npos) << after;
    }
    EXPECT_EQ(pw->setSetting("clock.force-rate", "44100"), "");
    const auto [status, settings] = pw->runTool("pw-metadata", {"-n", "settings"});
    EXPECT_NE(settings.find("clock.force-rate"), std::string::npos) << settings;

    // Destroying the instance is what puts the environment back. The tone source's scope has
    // closed by now, so it does not outlive its daemon.
    pw.reset();
    EXPECT_EQ(envOr("XDG_RUNTIME_DIR", "<unset>"), runtimeBefore);
    EXPECT_EQ(envOr("PIPEWIRE_REMOTE", ""), "elsewhere");
    ::unsetenv("PIPEWIRE_REMOTE");
}

TEST(PipeWireInstance, AToneSourceWithoutAnInstanceSaysItCannotConnect) {
    vltest::TempDir empty;
    const std::string before = envOr("XDG_RUNTIME_DIR", "");
    ::setenv("XDG_RUNTIME_DIR", empty.path().c_str(), 1);
    {
        vltest::ToneSource tone({.name = "vl-test-tone", .description = "Test Tone"});
        EXPECT_FALSE(tone.ok());
        EXPECT_NE(tone.error().find("cannot connect"), std::string::npos) << tone.error();
    }
    if (before.empty())
        ::unsetenv("XDG_RUNTIME_DIR");
    else
        ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
}

}  // namespace
