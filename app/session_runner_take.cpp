/*
 * Runs one take as a small state machine driven from outside: begin sends the prepare request and
 * hands over the directory, handle advances the phase on matching replies, and tick does so when a
 * deadline passes. The single deadline_ is reused, meaning the reply limit while preparing or
 * stopping and the take's end while recording. Stopping goes through sendStop, which needs take_
 * and a preparing or recording phase. Once the file is complete, readBack measures it through the
 * free function readBackTake, and the describe functions turn results into the lines passed to
 * say_.
 */
#include "app/session_runner_take.h"

#include <sys/stat.h>

#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <span>
#include <stdexcept>
#include <vector>

#include "native/pair_playback.h"
#include "native/pair_writer.h"
#include "platform/json.h"
#include "recording/take_handoff.h"

namespace vl::helper {

namespace {

// The take player loads only files of the engine's output rate.
constexpr double kTakeFileRate = 48000;
// The code of a "failed" reply whose take file could not be set up.
constexpr std::int32_t kTakeFileSetupFailed = 5;
constexpr std::uint64_t kReadBackChunkFrames = 4096;

std::string number(double v, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

// An absent level means rmsDB had no positive energy to take a logarithm of, so it prints as
// "silence" rather than as a number.
std::string decibels(const std::optional<double>& db) { return db ? number(*db, 1) + " dBFS" : "silence"; }

std::string writerStateText(std::uint32_t state) {
    switch (static_cast<std::int32_t>(state)) {
        case kVLPairStateMaximum: return "it reached the longest take it can hold";
        case kVLPairStateOverflow: return "writing the file fell behind the audio";
        case kVLPairStateInvalid: return "it was handed unusable audio";
        case kVLPairStateStopped: return "the take was stopped";
        case kVLPairStateIOError: return "a write to the file failed";
        default: return "writer state " + std::to_string(state);
    }
}

// Ten times the logarithm of the mean square equals twenty times that of the RMS. Two samples of
// 0.5 give a sum of 0.5, a mean of 0.25 and about -6.0 dB. The negated comparison also turns a NaN
// sum into no value, and zero samples never reach the division.
std::optional<double> rmsDB(double sumOfSquares, std::uint64_t samples) {
    if (samples == 0 || !(sumOfSquares > 0)) return std::nullopt;
    return 10 * std::log10(sumOfSquares / static_cast<double>(samples));
}

}  // namespace

TakeReadBack readBackTake(const std::string& path) {
    TakeReadBack r;
    std::int32_t error = 0;
    VLPairPlayback* player = vl_pair_playback_load(path.c_str(), &error);
    if (player == nullptr) {
        // A refusal must leave a nonzero error, because describeReadBack takes 0 as success;
        // EINVAL stands in when the player gave no code.
        r.error = error != 0 ? error : EINVAL;
        // lstat does not follow a symbolic link, so a link fails the regular-file test. A file of
        // exactly the header's size is marked as empty, which lets the report say so instead of
        // calling it malformed.
        struct stat st {};
        r.headerOnly = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                       static_cast<std::uint64_t>(st.st_size) == kVLPairHeaderBytes;
        return r;
    }
    r.frames = vl_pair_playback_frames(player);
    r.channels = vl_pair_playback_channel_count(player);
    r.sampleRate = kTakeFileRate;
    // One chunk of interleaved samples per signal, reused for each window, so memory stays fixed
    // however long the take is. With 2 channels each vector holds 8192 floats.
    std::vector<float> pre(kReadBackChunkFrames * r.channels), post(kReadBackChunkFrames * r.channels);
    double preSum = 0, postSum = 0;
    for (std::uint64_t at = 0; at < r.frames;) {
        const std::uint64_t n = vl_pair_playback_window(player, at, pre.data(), post.data(), kReadBackChunkFrames);
        // A window of no frames would leave the position unchanged and loop forever.
        if (n == 0) break;
        for (std::size_t i = 0; i < n * r.channels; ++i) {
            // Widening to double before multiplying keeps small squares from being lost as the sum
            // grows over a long take.
            preSum += double{pre[i]} * pre[i];
            postSum += double{post[i]} * post[i];
        }
        at += n;
    }
    vl_pair_playback_destroy(player);
    r.preDB = rmsDB(preSum, r.frames * r.channels);
    r.postDB = rmsDB(postSum, r.frames * r.channels);
    return r;
}

std::string describeReadBack(const TakeReadBack& r) {
    // Tested before the switch, since a header-only file also carries an error code and would
    // otherwise get that code's wording.
    if (r.error != 0 && r.headerOnly) return "The take file holds no frames.";
    switch (r.error) {
        case 0: break;
        case ENOENT: return "There is no take file to read back.";
        case EPERM: return "The take file was refused: it is not a private file of this user.";
        case EINVAL: return "The take file was refused: it is malformed or was never finished.";
        case EIO: return "The take file was refused: it is shorter than its header says.";
        default: return "The take file could not be read back (error " + std::to_string(r.error) + ").";
    }
    return "Read back: " + std::to_string(r.frames) + " frames (" +
           number(static_cast<double>(r.frames) / r.sampleRate, 2) + " s) of " + std::to_string(r.channels) +
           " channels at " + number(r.sampleRate, 0) + " Hz; before the chain " + decibels(r.preDB) + ", after " +
           decibels(r.postDB) + ".";
}

std::string describeTakeReply(const HelperPairedReply& reply) {
    const std::string frames = std::to_string(reply.frames) + " frames";
    if (reply.phase == kTakePhaseActive) return "Take recording.";
    if (reply.phase == kTakePhaseProgress) return "Take: " + frames + " recorded.";
    if (reply.phase == kTakePhaseEnded)
        return "The take stopped recording by itself after " + frames + ": " + writerStateText(reply.state) + ".";
    if (reply.phase == kTakePhaseFailed) {
        if (reply.code == kTakeFileSetupFailed)
            return "The take could not start: its file could not be set up (code " + std::to_string(reply.code) + ").";
        return "The take could not start (code " + std::to_string(reply.code) + ").";
    }
    if (reply.phase == kTakePhaseFinished) {
        std::string text = "Take finished: " + frames + " in the file";
        if (reply.code != 0) text += ", finishing it failed with code " + std::to_string(reply.code);
        return text + ".";
    }
    return "The helper sent a take reply of an unknown phase \"" + reply.phase + "\".";
}

std::string describeTakeSend(int result) {
    switch (result) {
        case kTakeSendWrongPeer:
            return "The take directory was not handed over: the process that came for it is not the helper.";
        case kTakeSendNotSent:
            return "The take directory could not be handed over: the helper did not come for it in time.";
        case kTakeSendFailed: return "Handing the take directory over failed halfway.";
        default: return "Handing the take directory over ended with result " + std::to_string(result) + ".";
    }
}

RunnerTake::RunnerTake(AppSession& app, Clock::duration length, Say say)
    : app_(app), length_(length), say_(std::move(say)) {}

// The table lists which phases may lead to each next one; idle can never be re-entered, so a
// RunnerTake serves a single take. The check is an assert: with NDEBUG it vanishes, the phase is
// set regardless, and allowed goes unused, hence the attribute. A new phase needs its entry here
// and a decision in busy().
void RunnerTake::transition(Phase next) {
    [[maybe_unused]] bool allowed = false;
    switch (next) {
        case Phase::idle: break;
        case Phase::preparing: allowed = phase_ == Phase::idle; break;
        case Phase::recording: allowed = phase_ == Phase::preparing; break;
        case Phase::stopping: allowed = phase_ == Phase::preparing || phase_ == Phase::recording; break;
        case Phase::done: allowed = phase_ == Phase::stopping; break;
        case Phase::abandoned: allowed = phase_ == Phase::idle || busy(); break;
        case Phase::leftToStop: allowed = busy(); break;
    }
    assert(allowed && "impossible take transition");
    phase_ = next;
}

bool RunnerTake::busy() const {
    return phase_ == Phase::preparing || phase_ == Phase::recording || phase_ == Phase::stopping;
}

// The phase stays idle until the hand-off succeeds, so a failure goes straight from idle to
// abandoned, and handle claims no replies before then.
void RunnerTake::begin(std::uint64_t driverEpoch, std::uint32_t channels) {
    if (phase_ != Phase::idle) return;
    std::string why;
    take_ = AppTake::make({}, &why);
    if (!take_) {
        say_("No take: " + why);
        transition(Phase::abandoned);
        return;
    }
    epoch_ = driverEpoch;
    // The request id is kept because handle recognises the prepare's replies by it; 0 means that
    // nothing was sent.
    prepareRequest_ = app_.send(HelperOperation::takePrepare, take_->prepareBody(channels, false), epoch_);
    if (prepareRequest_ == 0) {
        say_("No take: its prepare could not be sent.");
        transition(Phase::abandoned);
        return;
    }
    const double seconds = std::chrono::duration<double>(length_).count();
    say_("Take: recording " + number(seconds, 1) + " s of " + std::to_string(channels) + " channels into " +
         take_->directory() + ".");
    const int sent = take_->sendDescriptor(app_.pid(), app_.identity().helperEpoch);
    if (sent != kTakeSendOK) {
        say_(describeTakeSend(sent));
        transition(Phase::abandoned);
        return;
    }
    transition(Phase::preparing);
    // The clock is read afresh after the blocking hand-off, so time spent there does not shorten
    // the wait for "active".
    deadline_ = Clock::now() + kReplyPatience;
}

bool RunnerTake::handle(const HelperEnvelope& e, Clock::time_point now) {
    if (phase_ == Phase::idle || !take_) return false;
    const bool prepareReply = e.operation == HelperOperation::takePrepare && e.requestID == prepareRequest_;
    // stopRequest_ is 0 until a stop has been sent, and the extra test keeps an id of 0 from
    // matching before that.
    const bool stopReply = e.operation == HelperOperation::takeStop && stopRequest_ != 0 && e.requestID == stopRequest_;
    if (!prepareReply && !stopReply) return false;
    HelperPairedReply reply;
    try {
        // A missing body is thrown into the same handler as a parse failure. Such a reply still
        // counts as consumed, but the phase and deadline stay, so tick ends the wait if nothing
        // usable follows.
        if (!e.body) throw std::runtime_error("no body");
        decode(platform::parseJson(std::span<const std::uint8_t>(*e.body)), reply);
    } catch (const std::exception&) {
        say_("The helper sent an unreadable take reply.");
        return true;
    }
    if (!(reply.takeID == take_->takeID())) {
        say_("The helper answered for another take.");
        return true;
    }
    // Late replies to a take that is done, abandoned or left to the session are swallowed without
    // a line, so the caller does not treat them as foreign.
    if (!busy()) return true;

    if (reply.phase == kTakePhaseFinished) {
        say_(describeTakeReply(reply));
        // Reading back waits for the stopping phase, and runs before the move to done.
        if (phase_ == Phase::stopping) {
            readBack(reply.frames);
            transition(Phase::done);
        }
        return true;
    }
    if (reply.phase == kTakePhaseActive) {
        say_(describeTakeReply(reply));
        // Set even when "active" arrives while already stopping: the phase does not go back to
        // recording, but afterSession then knows there may be audio to read.
        activated_ = true;
        if (phase_ == Phase::preparing) {
            transition(Phase::recording);
            deadline_ = now + length_;
            lastProgress_ = now;
        }
        return true;
    }
    if (reply.phase == kTakePhaseProgress) {
        // lastProgress_ starts at activation, so the first line comes at least 500 ms into the
        // take; replies in between are consumed silently.
        if (phase_ == Phase::recording && now - lastProgress_ >= kProgressPeriod) {
            say_(describeTakeReply(reply));
            lastProgress_ = now;
        }
        return true;
    }
    // "ended" with state 4 while stopping is the runner's own stop halting the writer.
    if (reply.phase == kTakePhaseEnded && phase_ == Phase::stopping &&
        reply.state == static_cast<std::uint32_t>(kVLPairStateStopped)) {
        return true;
    }
    // Reached by "failed", by "ended" other than the expected one, and by unknown phases. While
    // already stopping, no second stop is sent.
    say_(describeTakeReply(reply));
    // A take that failed or stopped by itself is ended with its takeStop at once.
    if (phase_ == Phase::preparing || phase_ == Phase::recording) sendStop(now);
    return true;
}

// Example: with a 2 s length and "active" at 10.0 s, the first tick from 12.0 s on sends the stop,
// and the take is given up 5 s after that if no "finished" comes. A session end hurries the first
// two phases but not stopping, which keeps its full wait.
void RunnerTake::tick(Clock::time_point now, bool sessionEnding) {
    switch (phase_) {
        case Phase::preparing:
            if (now >= deadline_) {
                say_("The take was not answered within " + std::to_string(kReplyPatience.count()) + " s; stopping it.");
                sendStop(now);
            } else if (sessionEnding) {
                sendStop(now);
            }
            return;
        case Phase::recording:
            if (now >= deadline_ || sessionEnding) sendStop(now);
            return;
        case Phase::stopping:
            if (now >= deadline_) {
                say_("The take's stop was not answered within " + std::to_string(kReplyPatience.count()) + " s.");
                transition(Phase::abandoned);
            }
            return;
        default: return;
    }
}

// Leaving the busy phases means tick sends no stop of its own; afterSession can still read the
// file.
void RunnerTake::leaveToSessionStop() {
    if (!busy()) return;
    say_("The take is left to the session's stop.");
    transition(Phase::leftToStop);
}

void RunnerTake::sendStop(Clock::time_point now) {
    // The witness is the next request id after the stop's own; the session's later
    // requests come after it.
    const std::uint64_t stop = app_.nextRequestID();
    const std::uint64_t witness = app_.nextRequestID();
    // The envelope is built by hand because the body names the witness id, so both ids must be
    // drawn before sending.
    const HelperEnvelope e(HelperEnvelope::currentVersion, app_.identity(), epoch_, stop, HelperOperation::takeStop,
                           take_->stopBody(witness));
    if (!app_.send(e)) {
        say_("The take's stop could not be sent.");
        transition(Phase::abandoned);
        return;
    }
    // Recorded after a successful send; on failure the take is abandoned and afterSession may
    // still read it.
    stopRequest_ = stop;
    transition(Phase::stopping);
    deadline_ = now + kReplyPatience;
}

void RunnerTake::readBack(std::optional<std::uint64_t> reportedFrames) {
    // The flag is set before any outcome is known, so the file is reported at most once, whether
    // from handle or afterSession.
    if (readBack_) return;
    readBack_ = true;
    // A reported zero skips the file, while no value means the count is unknown: the file is read
    // but not compared.
    if (reportedFrames && *reportedFrames == 0) {
        say_("The take holds no frames; there is nothing to read back.");
        return;
    }
    const TakeReadBack r = readBackTake(take_->recordedFile());
    std::string line = describeReadBack(r);
    if (reportedFrames && r.error == 0 && r.frames != *reportedFrames)
        line += " The helper reported " + std::to_string(*reportedFrames) + " frames.";
    say_(line);
}

void RunnerTake::afterSession() {
    if (!take_ || readBack_) return;
    // Covers a take that became active but was never read back, whether left to the session,
    // abandoned or still busy.
    if (activated_) {
        say_("The session's stop finished the take.");
        readBack(std::nullopt);
    } else if (busy()) {
        say_("The session ended before the take was answered.");
    }
}

}  // namespace vl::helper
