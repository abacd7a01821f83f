// The real stenvo-helper executable, started by this test (so the test is its parent)
// with a socketpair end on descriptor 198 and a pipe end on 197, spoken to over the
// wire as the app does. No simulated devices or driver are involved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/helper_endpoint.h"
#include "helper/helper_entry.h"
#include "helper/helper_engine_process.h"
#include "protocol/HelperFinalEvidence.h"
#include "tests/helper/helper_test_support.h"

namespace {

using namespace helpertest;
using Op = vl::HelperOperation;
using Clock = std::chrono::steady_clock;

// What the child finds on descriptor 198: one end of a stream socketpair, nothing at all, the read
// end of a pipe, or one end of a datagram socketpair.
enum class Control { stream, closed, pipe, datagram };

// The helper is a direct child of this test, so the test's own process id is the parent id it has
// to be started with.
std::string parentID() { return std::to_string(::getpid()); }

// Resets the descriptor to -1, so closing it twice is harmless and a number the system has since
// reused is not closed by mistake.
void closeFD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads until the end of the stream, which comes only when no process holds the write end any
// more. The constructor closes the test's copies of the write ends, so a call made after the
// helper has ended does not block.
std::string drain(int fd) {
    std::string out;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// One started helper: its process, the app's end of the control socket and what it
// wrote to standard output and error.
class Helper {
public:
    // CLOEXEC is set on each descriptor made here, so that the started program gets only the
    // copies placed by dup2, which do not carry the flag. Without it the helper would also hold
    // the test's own end of its control socket and would never see that end close.
    Helper(std::vector<std::string> args, Control control = Control::stream, bool inherited197 = true) {
        int pair[2] = {-1, -1};
        if (control == Control::stream || control == Control::closed) {
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        } else if (control == Control::datagram) {
            if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        } else if (::pipe2(pair, O_CLOEXEC) != 0) {
            std::abort();
        }
        int inherited[2], out[2], err[2];
        if (::pipe2(inherited, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            std::abort();
        // The argument strings and the pointer array are built before the fork, because allocating
        // memory in the child is not async-signal-safe. The pointers refer into argvText, which
        // must not change until execv has used them.
        std::vector<std::string> argvText{VL_STENVO_HELPER_PATH};
        argvText.insert(argvText.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argvText) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A pipe has a direction: the child takes the read end, pair[0], and the test keeps the
        // write end. For a socketpair it is the other way round, though both ends are alike.
        const int childControl = control == Control::pipe ? pair[0] : pair[1];
        pid_ = ::fork();
        if (pid_ < 0) std::abort();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            // The number is closed explicitly, since the test process may itself have been started
            // with something open on it. The socketpair end meant for the child then disappears at
            // exec.
            if (control == Control::closed) {
                ::close(vl::helper::kControlSocketFD);
            } else {
                ::dup2(childControl, vl::helper::kControlSocketFD);
            }
            if (inherited197) {
                ::dup2(inherited[0], vl::helper::kInheritedFD);
            } else {
                ::close(vl::helper::kInheritedFD);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        started_ = Clock::now();
        ::close(childControl);
        peer_ = control == Control::pipe ? pair[1] : pair[0];
        ::close(inherited[0]);
        // The write end stays open as long as this object lives, so the helper does not see an end
        // of stream on 197 during a test.
        inherited197_ = inherited[1];
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~Helper() {
        // No status means the child was not reaped yet, so its id still belongs to it and may be
        // signalled. After a successful wait the id could name another process, and nothing is
        // sent.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        closeFD(peer_);
        closeFD(inherited197_);
        closeFD(out_);
        closeFD(err_);
    }

    int peer() const { return peer_; }
    bool write(const Bytes& bytes) { return writeAll(peer_, bytes); }

    // The exit code, once the helper has ended (within `limit`); none if it did not
    // end or was killed by a signal.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(kPatience)) {
        const auto deadline = Clock::now() + limit;
        // Once the status is known the loop is skipped, so later calls give the same answer and
        // never ask waitpid about an id that was already reaped.
        while (!status_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                status_ = status;
                // This is the time the end was noticed, not when it happened. It can be late by
                // the 2 ms poll, or by much more when the test was waiting for another helper.
                ended_ = Clock::now();
                output_ = drain(out_);
                errors_ = drain(err_);
                break;
            }
            // The status stays unset here, so a later call can wait again and the destructor still
            // kills a helper that hangs.
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(2ms);
        }
        if (!WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

    Clock::time_point ended() const { return ended_; }
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }

private:
    pid_t pid_ = -1;
    int peer_ = -1;
    int inherited197_ = -1;
    int out_ = -1;
    int err_ = -1;
    Clock::time_point started_;
    Clock::time_point ended_;
    std::optional<int> status_;
    std::string output_;
    std::string errors_;
};

// Call it after wait() has seen the end: both strings are filled only there, and before that they
// are empty whatever the helper wrote.
void expectSilent(Helper& h) {
    EXPECT_EQ(h.output(), "");
    EXPECT_EQ(h.errors(), "");
}

// The app's end sees the stream end without a single byte.
void expectNothingWritten(Helper& h) {
    // The stream ends because the helper's copy of its socket end goes away with the process, and
    // the test closed its own copy right after the fork.
    FrameReader reader(h.peer());
    EXPECT_TRUE(reader.readToEnd());
    EXPECT_EQ(reader.bytesRead(), 0u);
}

TEST(ProcessExecutable, BadInvocationsExit64WithoutTouchingTheSocket) {
    const std::string pid = parentID();
    // Each list breaks one rule: the number of arguments, the exact spelling of the flag, or a
    // plain decimal id that fits. 2147483648 is one more than the largest signed 32-bit value. The
    // last id is well formed but does not belong to the parent.
    const std::vector<std::vector<std::string>> invocations = {
        {},
        {"--stenvo-helper"},
        {"--stenvo-helper", pid, "extra"},
        {"--stenvo-helper", pid, pid, pid},
        {"--Stenvo-helper", pid},
        {"--stenvo-helpe", pid},
        {"--stenvo-helper", " " + pid},
        {"--stenvo-helper", pid + " "},
        {"--stenvo-helper", "12a"},
        {"--stenvo-helper", ""},
        {"--stenvo-helper", "2147483648"},
        {"--stenvo-helper", "+-" + pid},
        {"--stenvo-helper", "1"},  // another process's id
    };
    // Held by pointer because copying a Helper would copy its process id and descriptors, and
    // destroying the first copy would kill the child and close them under the second.
    std::vector<std::unique_ptr<Helper>> helpers;
    for (const auto& args : invocations) helpers.push_back(std::make_unique<Helper>(args));
    for (std::size_t i = 0; i < helpers.size(); ++i) {
        SCOPED_TRACE("invocation " + std::to_string(i));
        // wait() gives an optional, so a helper that hangs or dies from a signal compares unequal
        // to the code and fails here too.
        EXPECT_EQ(helpers[i]->wait(), vl::helper::kExitBadInvocation);
        expectSilent(*helpers[i]);
        expectNothingWritten(*helpers[i]);
    }
}

// A descriptor that is absent counts as a bad invocation, while one that is open but is no stream
// socket fails later, in the socket set-up, with its own code.
TEST(ProcessExecutable, DescriptorChecksExit64Or65) {
    const std::vector<std::string> args{"--stenvo-helper", parentID()};
    struct Case {
        const char* name;
        Control control;
        bool inherited197;
        int exit;
    } cases[] = {
        {"197 closed", Control::stream, false, vl::helper::kExitBadInvocation},
        {"198 closed", Control::closed, true, vl::helper::kExitBadInvocation},
        {"198 a pipe", Control::pipe, true, vl::helper::kExitSocketSetUp},
        {"198 a datagram socket", Control::datagram, true, vl::helper::kExitSocketSetUp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Helper h(args, c.control, c.inherited197);
        EXPECT_EQ(h.wait(), c.exit);
        expectSilent(h);
        // Only a stream socket can be read to its end here: in the pipe case the test holds a
        // write end, and a datagram socket has no end of stream.
        if (c.control == Control::stream) expectNothingWritten(h);
    }
}

// Gives none for another operation or for a final without a body, so that the caller's assertion
// fails instead of an empty optional being read.
std::optional<vl::HelperFinalBody> finalBody(const vl::HelperEnvelope& e) {
    if (e.operation != Op::final || !e.body) return std::nullopt;
    return vl::decodeRecord<vl::HelperFinalBody>(*e.body);
}

TEST(ProcessExecutable, BareStopIsAnsweredWithFinalAndFinalAckExitsZero) {
    // The parent texts are accepted spellings of the same number, with a plus sign or with leading
    // zeros. They are the counterpart of the refused forms above.
    struct Case {
        std::string parent;
        vl::HelperIdentity id;
    } cases[] = {
        {"+" + parentID(), identity(0, "none")},  // a sourceless identity
        {"000" + parentID(), identity(57)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent);
        Helper h({"--stenvo-helper", c.parent});
        // The stop is the very first envelope, so no session was started and no worker exists. Its
        // final therefore has empty teardown evidence, and its event number is 1.
        ASSERT_TRUE(h.write(frame(envelope(Op::stop, 4, std::nullopt, std::nullopt, c.id))));
        FrameReader reader(h.peer());
        auto final = reader.next();
        ASSERT_TRUE(final.has_value());
        EXPECT_EQ(final->requestID, 4u);
        EXPECT_EQ(final->eventSequence, 1u);
        EXPECT_EQ(final->identity, c.id);
        auto body = finalBody(*final);
        ASSERT_TRUE(body.has_value());
        EXPECT_TRUE(body->shutdownConfirmed);
        EXPECT_EQ(body->teardown, vl::HelperTeardownEvidence{});
        EXPECT_EQ(body->workerWasCreated, false);
        // The source is reported absent only for an identity that names no source. For object 57
        // the field must be missing, not false.
        EXPECT_EQ(body->sourceAbsent, c.id.isAbsentOutput() ? std::optional<bool>(true) : std::nullopt);
        const auto acked = Clock::now();
        ASSERT_TRUE(h.write(frame(envelope(Op::finalAck, 5, std::nullopt, std::nullopt, c.id))));
        EXPECT_EQ(h.wait(), vl::helper::kExitFinalAcknowledged);
        // The end is noticed at most one short poll after it happens, so staying under the delay
        // shows that the acknowledgement ended the process and no timer did.
        EXPECT_LT(h.ended() - acked, vl::helper::HelperEndpoint::kExitDelay);  // at once, not a watchdog
        expectSilent(h);
    }
}

// Both stops are sent before anything is read. Request ids may skip, from 10 to 12, while event
// numbers count 1, 2 without a gap, and a single finalAck settles both finals.
TEST(ProcessExecutable, TwoStopsAreAnsweredByTwoFinals) {
    Helper h({"--stenvo-helper", parentID()});
    ASSERT_TRUE(h.write(frame(envelope(Op::stop, 10))));
    ASSERT_TRUE(h.write(frame(envelope(Op::stop, 12))));
    FrameReader reader(h.peer());
    auto first = reader.next();
    auto second = reader.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->operation, Op::final);
    EXPECT_EQ(second->operation, Op::final);
    EXPECT_EQ(first->requestID, 10u);
    EXPECT_EQ(second->requestID, 12u);
    EXPECT_EQ(first->eventSequence, 1u);
    EXPECT_EQ(second->eventSequence, 2u);
    ASSERT_TRUE(h.write(frame(envelope(Op::finalAck, 13))));
    EXPECT_EQ(h.wait(), vl::helper::kExitFinalAcknowledged);
    expectSilent(h);
}

// Written by hand so that it can carry duplicate or unknown keys. The extra text needs its own
// leading comma, and the version text its own trailing one, or the result is not JSON at all.
std::string stopJSON(std::string_view extra, std::string_view version = "\"version\":1,") {
    return "{" + std::string(version) +
           "\"identity\":{\"outputID\":\"8F2B7C1E-0A4D-4E6B-9C3F-5D7A1B2C3D4E\",\"sourceUID\":\"u\","
           "\"sourceObjectID\":57,\"generation\":3,\"configRevision\":9,"
           "\"helperEpoch\":\"1C9E4A7B-3F2D-4B8E-A6C5-7E9F0D1B2A3C\"},\"requestID\":1,\"operation\":\"stop\"" +
           std::string(extra) + "}";
}

// Failures that close the link or let the stop watchdog fire, run side by side.
TEST(ProcessExecutable, FailuresEndTheProcessWithTheirCodesAndNoReply) {
    struct Scenario {
        std::string name;
        std::function<void(Helper&)> act;  // returns after the decisive write
        int exit;
        std::chrono::milliseconds atLeast;  // after the decisive write
        bool replies;                       // the app gets a final first
    };
    // Taken from the endpoint's own constant, so the lower bounds below follow it when it changes.
    const auto twoSeconds = std::chrono::duration_cast<std::chrono::milliseconds>(vl::helper::HelperEndpoint::kExitDelay);
    Bytes seventeen;
    // The ids rise from 1 to 17 and each frame is a valid stop, so it is their number in one write
    // that gets them refused. Not even the first is answered.
    for (std::uint64_t id = 1; id <= 17; ++id) {
        const Bytes f = frame(envelope(Op::stop, id));
        seventeen.insert(seventeen.end(), f.begin(), f.end());
    }
    // 32 nested arrays inside the envelope object make a depth of 33.
    std::string deep = "\"x\":";
    for (int i = 0; i < 32; ++i) deep += "[";
    for (int i = 0; i < 32; ++i) deep += "]";
    // The closing app shuts down only its sending side, so the test can still read what the helper
    // sent. Of all these cases just the first, an answered stop without acknowledgement, ends with
    // the stop watchdog's code.
    const std::vector<Scenario> scenarios = {
        {"no finalAck", [](Helper& h) { h.write(frame(envelope(Op::stop, 1))); }, vl::helper::kExitStopWatchdog,
         twoSeconds, true},
        {"finalAck first", [](Helper& h) { h.write(frame(envelope(Op::finalAck, 1))); }, vl::helper::kExitLinkLost,
         twoSeconds, false},
        {"app closes its end", [](Helper& h) { ::shutdown(h.peer(), SHUT_WR); }, vl::helper::kExitLinkLost,
         twoSeconds, false},
        {"partial frame",
         [](Helper& h) {
             // The first 20 bytes alone do not complete a frame, and the socket stays open, so
             // only time can end this helper. It is expected to take two delays instead of one.
             const Bytes f = frame(envelope(Op::stop, 1));
             h.write(Bytes(f.begin(), f.begin() + 20));
         },
         vl::helper::kExitLinkLost, 2 * twoSeconds, false},
        {"17 envelopes in one write", [seventeen](Helper& h) { h.write(seventeen); }, vl::helper::kExitLinkLost,
         twoSeconds, false},
        {"duplicate key", [](Helper& h) { h.write(rawFrame(stopJSON("", "\"version\":1,\"version\":1,"))); },
         vl::helper::kExitLinkLost, twoSeconds, false},
        {"unknown key", [](Helper& h) { h.write(rawFrame(stopJSON(",\"extra\":1"))); }, vl::helper::kExitLinkLost,
         twoSeconds, false},
        {"depth 33", [deep](Helper& h) { h.write(rawFrame(stopJSON("," + deep))); }, vl::helper::kExitLinkLost,
         twoSeconds, false},
        {"envelope after poisoning",
         [](Helper& h) {
             h.write(frame(envelope(Op::cancel, 1)));  // cannot open a session: poisons
             std::this_thread::sleep_for(50ms);
             // The same stop gets a final in the first scenario. After the poisoning it must bring
             // neither a final nor the stop watchdog's code.
             h.write(frame(envelope(Op::stop, 2)));
         },
         vl::helper::kExitLinkLost, twoSeconds - 50ms, false},
    };
    std::vector<std::unique_ptr<Helper>> helpers;
    std::vector<Clock::time_point> decisive;
    for (std::size_t i = 0; i < scenarios.size(); ++i)
        helpers.push_back(std::make_unique<Helper>(std::vector<std::string>{"--stenvo-helper", parentID()}));
    // Give every helper time to reach its main loop before the clocks start.
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        // The clock is read before the write, so the measured time cannot come out shorter than
        // the helper's real delay.
        decisive.push_back(Clock::now());
        scenarios[i].act(*helpers[i]);
    }
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        SCOPED_TRACE(scenarios[i].name);
        Helper& h = *helpers[i];
        EXPECT_EQ(h.wait(), scenarios[i].exit);
        // Only a lower bound is checked. The helpers are waited for in turn, so one that ended
        // early is noticed late.
        EXPECT_GE(h.ended() - decisive[i], scenarios[i].atLeast);
        expectSilent(h);
        // What the helper sent stays in the socket buffer after the process is gone, so it can be
        // read now.
        FrameReader reader(h.peer());
        if (scenarios[i].replies) {
            auto final = reader.next();
            ASSERT_TRUE(final.has_value());
            EXPECT_EQ(final->operation, Op::final);
        }
        EXPECT_FALSE(reader.next().has_value());  // nothing (more): the stream just ends
        EXPECT_TRUE(reader.ended());
    }
}

}  // namespace
