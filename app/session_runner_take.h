#pragma once
// The session runner's one short take, as the app records it: after `ready` it sends
// `takePrepare` with the measured channel count and hands the take directory to the
// helper, waits for "active", reports "progress", sends `takeStop` at the take's end
// (or when the session is to end), waits for "finished", then reads the file back
// with the take player and reports what it holds. Every wait is bounded: a refusal or
// a missing reply is reported in words and ends the take, never the runner.
//
//   RunnerTake take(app, std::chrono::seconds(2), [&](const std::string& s) { out.line(s); });
//   take.begin(driverEpoch, measuredChannels);       // once, after ready
//   take.handle(envelope, now);                      // true: a reply of this take
//   take.tick(now, sessionEnding);                   // deadlines: its end, missing replies
//   take.busy();                                     // the session should wait for it
//
// Threads: one RunnerTake is used from one thread (the runner's); begin() blocks for
// up to 3 s while the helper collects the directory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_session.h"
#include "app/app_take.h"
#include "protocol/helper_envelope.h"
#include "recording/take_messages.h"

namespace vl::helper {

// What the take player found in a take file.
struct TakeReadBack {
    std::int32_t error = 0;  // 0, or the player's error (ENOENT, EINVAL, EPERM, ...)
    bool headerOnly = false; // refused, and the file holds a header and no audio
    std::uint64_t frames = 0;
    std::uint32_t channels = 0;
    double sampleRate = 0;
    std::optional<double> preDB, postDB;  // RMS over all channels; none when silent
};

// Loads the take file with the take player and measures both signals.
TakeReadBack readBackTake(const std::string& path);
// "Read back: 96000 frames (2.00 s) of 2 channels at 48000 Hz; before the chain
// -20.1 dBFS, after -21.3 dBFS." or the player's refusal in words.
std::string describeReadBack(const TakeReadBack& readBack);
// One take reply in words ("Take recording.", "Take: 9600 frames recorded.", ...).
std::string describeTakeReply(const HelperPairedReply& reply);
// A hand-off result of vl_take_send (1 to 3) in words.
std::string describeTakeSend(int result);

class RunnerTake {
public:
    using Say = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    // How long the runner waits for "active" and for "finished".
    static constexpr auto kReplyPatience = std::chrono::seconds(5);
    // Progress lines at most this often.
    static constexpr auto kProgressPeriod = std::chrono::milliseconds(500);

    RunnerTake(AppSession& app, Clock::duration length, Say say);

    // Prepares the take and hands its directory over; once. Does nothing more when
    // the directory or the hand-off fails (reported).
    void begin(std::uint64_t driverEpoch, std::uint32_t channels);
    // A take reply of this take: handled, and true. Anything else: false.
    bool handle(const HelperEnvelope& event, Clock::time_point now);
    // Sends `takeStop` at the take's end or once `sessionEnding`; reports a reply
    // that did not come in time and gives the take up.
    void tick(Clock::time_point now, bool sessionEnding);

    // After a fault the helper cannot stop the take on its own request any more (it
    // would end the session): the take is left to the session's stop, which finishes it.
    void leaveToSessionStop();

    bool started() const { return phase_ != Phase::idle; }
    // The take still waits for a reply the session should not cut off.
    bool busy() const;
    // After the session ended: a take that recorded but got no "finished" is read
    // back as the session's stop left it.
    void afterSession();

private:
    enum class Phase : std::uint8_t {
        idle,         // nothing sent
        preparing,    // takePrepare sent and the directory handed over; waiting for "active"
        recording,    // "active" came
        stopping,     // takeStop sent; waiting for "finished"
        done,         // "finished" came and the file was read back
        abandoned,    // refused or not answered in time
        leftToStop,   // left to the session's stop after a fault
    };
    void transition(Phase next);
    void sendStop(Clock::time_point now);
    void readBack(std::optional<std::uint64_t> reportedFrames);

    AppSession& app_;
    Clock::duration length_;
    Say say_;
    Phase phase_ = Phase::idle;
    std::unique_ptr<AppTake> take_;
    std::uint64_t epoch_ = 0;
    std::uint64_t prepareRequest_ = 0;
    std::uint64_t stopRequest_ = 0;
    Clock::time_point deadline_{};   // of the phase's awaited reply, or the take's end
    Clock::time_point lastProgress_{};
    bool activated_ = false;
    bool readBack_ = false;
};

}  // namespace vl::helper
