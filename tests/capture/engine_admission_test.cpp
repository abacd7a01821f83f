// Audio-storage admission against the process budget and the app's grant, and the
// engine's life-cycle and construction.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tests/capture/engine_fixture.h"

using vl::PipelineEditError;
using vl::capture::CaptureEngine;
using vl::capture::CaptureEngineTestAccess;
using Access = CaptureEngineTestAccess;
using vl::platform::Error;

namespace {

// Reservations are driven straight through CaptureEngineTestAccess, so no capture has to start. A
// request first meets the budget shared by all engines in the process, then the grant callback if
// there is one, then a check that nothing changed while the callback ran; the error message tells
// which step refused. Because the total is shared, the fixture clears it around each test. The
// later tests look at a new engine's parts, the analyzer storage and the allowed state changes.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBudget = 64 * kMiB;
// The tests compare whole errors, so these three texts have to match the engine's word for word.
constexpr const char* kBudgetMessage =
    "This configuration exceeds the shared 64 MiB bounded audio-storage budget. Reduce channels, delay blocks or "
    "active microphones. Saved settings were preserved.";
constexpr const char* kGrantMessage = "The helper grant does not cover this configuration.";
constexpr const char* kChangedMessage = "Audio storage changed during helper admission; no new processing was started.";

// The total outlives any single engine, so it is cleared before a test and again after it, for
// whatever runs next in the same process.
class EngineAdmission : public ::testing::Test {
protected:
    void SetUp() override { Access::resetProcessReservations(); }
    void TearDown() override { Access::resetProcessReservations(); }
};

// The error a reservation throws, or none when it is admitted.
std::optional<Error> reserve(CaptureEngine& e, std::uint64_t bytes) {
    // Only the platform Error becomes a return value. A test that expects another exception type
    // calls Access::reserveAudio itself.
    try {
        Access::reserveAudio(e, bytes);
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

TEST_F(EngineAdmission, Table) {
    struct Row {
        const char* name;
        std::uint64_t held;      // reserved by another engine first
        std::uint64_t request;
        std::optional<std::uint64_t> grant;  // none: no grant callback
        const char* message;     // null: admitted
        // False where the budget already refuses: the app is not asked about a request that cannot
        // fit.
        bool grantAsked;
    };
    // The limit itself is allowed: 40 + 24 = 64 MiB passes, 40 + 30 = 70 MiB does not. A grant
    // must lie between the request and 64 MiB, so for a 1 MiB request both 1 MiB - 1 and 64 MiB +
    // 1 are refused.
    const Row rows[] = {
        {"64 MiB exactly", 0, kBudget, kBudget, nullptr, true},
        {"one byte more", 0, kBudget + 1, kBudget + 1, kBudgetMessage, false},
        {"30 MiB after another engine's 40 MiB", 40 * kMiB, 30 * kMiB, 30 * kMiB, kBudgetMessage, false},
        {"24 MiB after another engine's 40 MiB", 40 * kMiB, 24 * kMiB, 24 * kMiB, nullptr, true},
        {"a grant of exactly the request", 0, kMiB, kMiB, nullptr, true},
        {"a grant of one byte less", 0, kMiB, kMiB - 1, kGrantMessage, true},
        {"a grant of 64 MiB + 1", 0, kMiB, kBudget + 1, kGrantMessage, true},
        {"no grant callback", 0, kBudget, std::nullopt, nullptr, false},
        {"no grant callback, over the budget", 0, kBudget + 1, std::nullopt, kBudgetMessage, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // SetUp runs once for the whole table, so each row has to clear what the previous one
        // reserved.
        Access::resetProcessReservations();
        CaptureEngine other;
        if (row.held != 0) {
            ASSERT_FALSE(reserve(other, row.held));
        }
        bool asked = false;
        CaptureEngine::HelperAudioGrant grant;
        if (row.grant) {
            // The granted size is copied into the callback; asked and row are used by reference
            // and outlive the engine, which is declared after them.
            grant = [&, granted = *row.grant](std::uint64_t bytes) {
                asked = true;
                EXPECT_EQ(bytes, row.request);
                return granted;
            };
        }
        CaptureEngine engine(grant);
        const std::optional<Error> error = reserve(engine, row.request);
        EXPECT_EQ(asked, row.grantAsked);
        if (row.message == nullptr) {
            EXPECT_FALSE(error);
            EXPECT_EQ(Access::reservationBytes(engine), row.request);
            EXPECT_EQ(CaptureEngine::audioResourceUsage(), row.held + row.request);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, Error("Velmora", 1, row.message));
            EXPECT_EQ(engine.lastFailureCode, 1);
            EXPECT_EQ(Access::reservationBytes(engine), 0u);
            // A refusal takes nothing from the total and leaves the other engine's share as it
            // was.
            EXPECT_EQ(CaptureEngine::audioResourceUsage(), row.held);
        }
    }
}

TEST_F(EngineAdmission, FailingGrantPassesItsOwnErrorAndReservesNothing) {
    // The callback's exception has to arrive unchanged, not turned into the grant message.
    CaptureEngine engine([](std::uint64_t) -> std::uint64_t { throw PipelineEditError("The app refused."); });
    try {
        Access::reserveAudio(engine, kMiB);
        FAIL() << "admitted";
    } catch (const PipelineEditError& e) {
        EXPECT_EQ(e.message, "The app refused.");
    }
    EXPECT_EQ(Access::reservationBytes(engine), 0u);
    EXPECT_EQ(CaptureEngine::audioResourceUsage(), 0u);
}

TEST_F(EngineAdmission, ReservationsMadeDuringTheGrantAreCaughtAfterIt) {
    // Another engine takes the budget while this one waits for its grant.
    CaptureEngine other;
    // At the first check 30 MiB fits an empty budget. The callback then lets the other engine take
    // 40 MiB, so the state checked before the grant no longer holds.
    CaptureEngine engine([&](std::uint64_t bytes) {
        EXPECT_FALSE(reserve(other, 40 * kMiB));
        return bytes;
    });
    EXPECT_EQ(reserve(engine, 30 * kMiB), Error("Velmora", 1, kChangedMessage));
    EXPECT_EQ(Access::reservationBytes(engine), 0u);
    EXPECT_EQ(CaptureEngine::audioResourceUsage(), 40 * kMiB);

    // The same engine reserving again from inside its own grant.
    Access::resetProcessReservations();
    CaptureEngine* self = nullptr;
    // Set before the nested call, so the callback that call triggers returns at once instead of
    // recursing without end.
    bool inner = false;
    CaptureEngine reentrant([&](std::uint64_t bytes) {
        if (!inner) {
            inner = true;
            EXPECT_FALSE(reserve(*self, kMiB));
        }
        return bytes;
    });
    self = &reentrant;
    // Here 1 + 2 = 3 MiB would fit easily, so it is the change during the grant that refuses the
    // outer request, not its size. The inner 1 MiB stays reserved.
    EXPECT_EQ(reserve(reentrant, 2 * kMiB), Error("Velmora", 1, kChangedMessage));
    EXPECT_EQ(Access::reservationBytes(reentrant), kMiB);
    EXPECT_EQ(CaptureEngine::audioResourceUsage(), kMiB);
}

TEST_F(EngineAdmission, SecondReservationOnOneEngineIsRefused) {
    CaptureEngine engine;
    ASSERT_FALSE(reserve(engine, kMiB));
    // One more byte is far below the budget; it is refused because this engine already holds a
    // reservation, though with the budget message.
    EXPECT_EQ(reserve(engine, 1), Error("Velmora", 1, kBudgetMessage));
    EXPECT_EQ(Access::reservationBytes(engine), kMiB);
    EXPECT_EQ(CaptureEngine::audioResourceUsage(), kMiB);
}

TEST_F(EngineAdmission, ReservingOffTheMainThreadStopsTheProcess) {
    // This style runs the test binary afresh for the death statement instead of only forking,
    // which suits code that starts threads. The empty pattern accepts any output, so only the
    // death is checked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CaptureEngine engine;
            std::thread t([&] { Access::reserveAudio(engine, kMiB); });
            t.join();
        },
        "");
}

TEST_F(EngineAdmission, ErrorBuilderRecordsTheCodeAndDisqualifiesAFirstReaderUnderrun) {
    CaptureEngine engine;
    EXPECT_EQ(Access::failure(engine, "A sentence.", -70104), Error("Velmora", -70104, "A sentence."));
    EXPECT_EQ(engine.lastFailureCode, -70104);
    // Without a stored first underrun a failure only records its code. Once a snapshot exists, the
    // next failure sets the flag as well.
    EXPECT_FALSE(engine.readerUnderrunRetirementDisqualified);
    engine.firstReaderUnderrunSnapshot = vl::CaptureFailureSnapshot{};
    (void)Access::failure(engine, "Another.", 1);
    EXPECT_TRUE(engine.readerUnderrunRetirementDisqualified);
}

TEST_F(EngineAdmission, ConstructionCreatesMetersAnalyzerOwnersAndTheAnalysisQueue) {
    CaptureEngine engine;
    EXPECT_NE(Access::signalMeter(engine), nullptr);
    for (std::size_t i = 0; i < CaptureEngine::kStageSlots; ++i) EXPECT_NE(Access::stageMeter(engine, i), nullptr);
    // The storage owners exist from the start, but hold no analyzer until prepare is called.
    EXPECT_EQ(Access::spectrumStorage(engine).pointer(), nullptr);
    EXPECT_EQ(Access::selectedSpectrumStorage(engine).pointer(), nullptr);
    const auto& queue = Access::analysisWorker(engine);
    ASSERT_TRUE(queue);
    EXPECT_EQ(queue->label(), "org.velmora.spectrum");
    EXPECT_EQ(queue->qualityOfService(), vl::platform::QualityOfService::utility);
    EXPECT_EQ(engine.diagnostics, "Stopped. No microphone capture.");
    EXPECT_EQ(engine.state(), vl::capture::CaptureEngineState::idle);
    EXPECT_EQ(engine.outputLatencyMS(), std::nullopt);
    EXPECT_FALSE(engine.transportPeerDead());
    EXPECT_EQ(engine.driverPoolCandidate(), std::nullopt);
    EXPECT_EQ(engine.authenticatedDriverEnrollment(), std::nullopt);
}

TEST_F(EngineAdmission, SpectrumStoragePreparesOnceAndRefusesABadCount) {
    vl::capture::SpectrumStorage storage;
    storage.prepare(2);
    VLSpectrumAnalyzer* first = storage.pointer();
    ASSERT_NE(first, nullptr);
    storage.prepare(8);
    // Going from 2 to 8 channels keeps the first analyzer, so pointers already handed out stay
    // valid until clear.
    EXPECT_EQ(storage.pointer(), first);
    try {
        // The count is checked even though an analyzer exists; otherwise 9 would be let through as
        // a repeated call.
        storage.prepare(9);
        FAIL() << "sized for 9 channels";
    } catch (const PipelineEditError& e) {
        EXPECT_EQ(e.message, "Could not allocate bounded channel analysis storage.");
    }
    EXPECT_EQ(storage.pointer(), first) << "the analyzer stays";
    storage.clear();
    EXPECT_EQ(storage.pointer(), nullptr);
}

}  // namespace

namespace {

TEST_F(EngineAdmission, LifeCycleMovesOnlyAlongItsTransitions) {
    using S = vl::capture::CaptureEngineState;
    CaptureEngine engine;
    // Two full rounds: idle, starting, running, stopping, idle, then idle, silentOutput, stopping,
    // idle. The jump from idle to running below skips starting and ends the process.
    for (S to : {S::starting, S::running, S::stopping, S::idle, S::silentOutput, S::stopping, S::idle}) {
        Access::transition(engine, to);
        EXPECT_EQ(engine.state(), to);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CaptureEngine e;
            Access::transition(e, S::running);
        },
        "");
}

}  // namespace
