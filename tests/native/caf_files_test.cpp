// Take files seen from outside: independent readers, refusals of entries that
// are not ours, and what a crashed recording leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "native/pair_playback.h"
#include "native/pair_writer.h"
#include "tests/native/caf_take_support.h"

#ifdef VL_HAVE_SNDFILE
#include <sndfile.h>
#endif

using namespace vltest;

namespace {

// Runs the command through the shell and returns what it printed, errors included. The exit status
// is dropped, so callers judge by the text alone; a failed start gives an empty string.
std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        // fread does not terminate the buffer, so the count it returns is what bounds each append.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The shell's "command -v" prints the name or path of a program it finds, so the name in the
// output means it is installed.
bool haveProgram(const char* name) { return runCommand(std::string("command -v ") + name).find(name) != std::string::npos; }

// A whole take made by the mono path form (68-byte header) or the channel form.
struct TakeShape {
    // Serves as the trace label and as the take's subdirectory, so two shapes in one TakeDir need
    // different names.
    const char* name;
    // Channels per side. A take stores two sides, so the file holds twice this number: 2 here
    // means 4 in the file.
    std::uint32_t channels;
    bool mono68;
};

// Writes and finishes one take and returns the path of its current file, or an empty string if
// creating or finalizing failed. Callers must check for the empty string before opening.
std::string writeShapedTake(const TakeDir& dir, const TakeShape& shape, std::uint64_t frames) {
    const std::string sub = dir.file(shape.name);
    int err = -1;
    VLPairWriter* w = shape.mono68 ? vl_pair_create(sub.c_str(), frames, &err)
                                   : vl_pair_create_channels(sub.c_str(), frames, shape.channels, &err);
    if (w == nullptr) return {};
    vl_pair_commit(w);
    vl_pair_activate(w);
    pushPattern(w, frames, shape.channels, 700);
    // The result is kept so that the writer is destroyed on failure too, before the path is
    // chosen.
    const int r = vl_pair_finalize(w);
    vl_pair_destroy(w);
    return r == 0 ? sub + "/" + kVLPairCurrentName : std::string();
}

void makeFile(const std::string& path, mode_t mode) {
    // O_EXCL makes this fail if the entry already exists, so a case cannot pass on a file left by
    // something else.
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(f, 0);
    // open applies the umask: under 077 a request for 0644 would create 0600. fchmod sets the
    // exact mode the case is about.
    ASSERT_EQ(::fchmod(f, mode), 0);
    ::close(f);
}

// mono68 and mono hold the same number of channels but have different headers, so both are needed.
const TakeShape kShapes[] = {{"mono68", 1, true}, {"mono", 1, false}, {"stereo", 2, false}, {"eight", 8, false}};

}  // namespace

#ifdef VL_HAVE_SNDFILE
TEST(CafFiles, LibsndfileReadsEveryTakeShape) {
    TakeDir dir;
    constexpr std::uint64_t kFrames = 3000;
    for (const auto& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const std::string path = writeShapedTake(dir, shape, kFrames);
        ASSERT_FALSE(path.empty());
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_CAF);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
        EXPECT_EQ(info.samplerate, 48000);
        EXPECT_EQ(info.channels, static_cast<int>(2 * shape.channels));
        EXPECT_EQ(info.frames, static_cast<sf_count_t>(kFrames));
        // Room for one frame more than the take holds, because the read below asks for it: stereo
        // needs 3000 * 4 + 4 = 12004 floats.
        std::vector<float> samples(kFrames * 2 * shape.channels + 2 * shape.channels);
        // Asking for an extra frame and getting kFrames shows that the audio really ends there.
        EXPECT_EQ(sf_readf_float(f, samples.data(), kFrames + 1), static_cast<sf_count_t>(kFrames));
        sf_close(f);
        for (std::uint64_t i = 0; i < kFrames; ++i) {
            for (std::uint32_t c = 0; c < shape.channels; ++c) {
                // A frame holds all channels of one side, then all of the other. In stereo, frame
                // 1 starts at index 4: 4 and 5 are the first side, 6 and 7 the second.
                ASSERT_EQ(samples[i * 2 * shape.channels + c], patternSample(i, c, false)) << i;
                ASSERT_EQ(samples[i * 2 * shape.channels + shape.channels + c], patternSample(i, c, true)) << i;
            }
        }
    }
}
#endif

TEST(CafFiles, CommandLineReadersAgree) {
    if (!haveProgram("sndfile-info") || !haveProgram("sox")) GTEST_SKIP() << "sndfile-info or sox not installed";
    TakeDir dir;
    for (const auto& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        const std::string path = writeShapedTake(dir, shape, 1234);
        ASSERT_FALSE(path.empty());
        const std::string channels = std::to_string(2 * shape.channels);
        const std::string info = runCommand("sndfile-info '" + path + "'");
        // The spacing in these texts is that of sndfile-info's own output and must match exactly.
        EXPECT_NE(info.find("Sample Rate : 48000"), std::string::npos) << info;
        EXPECT_NE(info.find("Frames      : 1234"), std::string::npos) << info;
        EXPECT_NE(info.find("Channels    : " + channels + "\n"), std::string::npos) << info;
        EXPECT_EQ(info.find("***"), std::string::npos) << info;  // no complaint about any chunk
        // Compares two yes-or-no answers: the vlpr chunk must appear in the channel form and be
        // absent from the mono path form. Its 12-byte chunk header and 12 bytes of data are what
        // lengthen the header from 68 to 92 bytes.
        EXPECT_EQ(info.find("vlpr : 12 (skipped)") != std::string::npos, !shape.mono68) << info;
        // The whole output is compared, and it includes the error stream, so a warning from sox
        // also fails the test.
        EXPECT_EQ(runCommand("sox --i -r '" + path + "'"), "48000\n");
        EXPECT_EQ(runCommand("sox --i -c '" + path + "'"), channels + "\n");
        EXPECT_EQ(runCommand("sox --i -s '" + path + "'"), "1234\n");
        EXPECT_EQ(runCommand("sox --i -e '" + path + "'"), "Floating Point PCM\n");
    }
}

// Entries that are not what the take rules demand are refused, each with its
// own errno, and refusing changes nothing.
TEST(CafFiles, RefusesEntriesThatAreNotOurs) {
    struct Case {
        const char* name;
        void (*spoil)(const TakeDir& dir);  // applied to a good committed take
        int loadAt;                         // vl_pair_playback_load_at
        int loadPath;                       // vl_pair_playback_load of the current file
        int existsAt;                       // vl_pair_current_exists_at
        bool needsRoot;
    };
    // Static so that the lambda that plants the link can use it without a capture; a capturing
    // lambda would not convert to the function pointer.
    static std::string elsewhere;  // a good take outside the directory
    // A 0 means the call succeeds. Loading by path judges the file alone, so a bad directory does
    // not stop it, while the calls on the directory refuse with EPERM. The existence call does not
    // look at the length. The good length is 92 + 500 * 16 = 8092 bytes, where 16 is four floats
    // per frame.
    const Case cases[] = {
        {"untouched", [](const TakeDir&) {}, 0, 0, 0, false},
        {"symlink in place of the file",
         [](const TakeDir& d) {
             ::unlink(d.current().c_str());
             ASSERT_EQ(::symlink(elsewhere.c_str(), d.current().c_str()), 0);
         },
         EPERM, ELOOP, EPERM, false},
        {"mode 0644", [](const TakeDir& d) { ASSERT_EQ(::chmod(d.current().c_str(), 0644), 0); }, EPERM, EINVAL, EPERM,
         false},
        {"one byte too long",
         [](const TakeDir& d) { ASSERT_EQ(::truncate(d.current().c_str(), 92 + 500 * 16 + 1), 0); }, EINVAL, EINVAL, 0,
         false},
        {"one byte too short",
         [](const TakeDir& d) { ASSERT_EQ(::truncate(d.current().c_str(), 92 + 500 * 16 - 1), 0); }, EINVAL, EINVAL, 0,
         false},
        {"foreign owner", [](const TakeDir& d) { ASSERT_EQ(::chown(d.current().c_str(), 65534, 65534), 0); }, EPERM,
         EINVAL, EPERM, true},
        {"directory mode 0750", [](const TakeDir& d) { ASSERT_EQ(::fchmod(d.fd(), 0750), 0); }, EPERM, 0, EPERM,
         false},
        {"foreign directory", [](const TakeDir& d) { ASSERT_EQ(::fchown(d.fd(), 65534, 65534), 0); }, EPERM, 0, EPERM,
         true},
    };
    TakeDir outside;
    // The link's target is itself a good take, so a refusal can only be due to the link, not to
    // what it leads to.
    ASSERT_EQ(writeTake(outside.fd(), 2, 500), 0);
    elsewhere = outside.current();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Giving a file to another user needs root. Only these cases are passed over; the rest of
        // the table still runs.
        if (tc.needsRoot && ::geteuid() != 0) {
            std::printf("skipped (needs root to give a file away): %s\n", tc.name);
            continue;
        }
        TakeDir dir;
        // Two channels and 500 frames must stay in step with the lengths computed in the truncate
        // cases.
        ASSERT_EQ(writeTake(dir.fd(), 2, 500), 0);
        tc.spoil(dir);
        const auto before = readBytes(elsewhere);
        // Starts at a value no case expects, so the check also shows that the call sets err to 0
        // on success.
        int err = -1;
        VLPairPlayback* p = vl_pair_playback_load_at(dir.fd(), &err);
        EXPECT_EQ(err, tc.loadAt);
        EXPECT_EQ(p != nullptr, tc.loadAt == 0);
        vl_pair_playback_destroy(p);
        p = vl_pair_playback_load(dir.current().c_str(), &err);
        EXPECT_EQ(err, tc.loadPath);
        vl_pair_playback_destroy(p);
        std::int32_t exists = -1;
        EXPECT_EQ(vl_pair_current_exists_at(dir.fd(), &exists), tc.existsAt);
        EXPECT_EQ(readBytes(elsewhere), before);  // a link's target is never touched
    }
}

// A leftover pending file is removed only when it is a take file of ours: anything
// else answers 1 and stays where it is, a link's target untouched.
TEST(CafFiles, RemovingThePendingFileRefusesEntriesThatAreNotOurs) {
    struct Case {
        const char* name;
        void (*plant)(const TakeDir& dir, const std::string& target);
        // 0 means removed; any other answer also means that the entry must still be there
        // afterwards.
        int answer;
        bool needsRoot;
    };
    // Each refused entry breaks one rule. The directory has mode 0600 like a proper file, so only
    // its type is wrong, and the other user's file has the right mode, so only its owner is.
    const Case cases[] = {
        {"a take file of ours", [](const TakeDir& d, const std::string&) { makeFile(d.pending(), 0600); }, 0, false},
        {"a link to a file elsewhere",
         [](const TakeDir& d, const std::string& target) {
             ASSERT_EQ(::symlink(target.c_str(), d.pending().c_str()), 0);
         },
         EPERM, false},
        {"mode 0644", [](const TakeDir& d, const std::string&) { makeFile(d.pending(), 0644); }, EPERM, false},
        {"mode 0700", [](const TakeDir& d, const std::string&) { makeFile(d.pending(), 0700); }, EPERM, false},
        {"a directory", [](const TakeDir& d, const std::string&) { ASSERT_EQ(::mkdir(d.pending().c_str(), 0600), 0); },
         EPERM, false},
        {"another user's file",
         [](const TakeDir& d, const std::string&) {
             makeFile(d.pending(), 0600);
             ASSERT_EQ(::chown(d.pending().c_str(), 65534, 65534), 0);
         },
         EPERM, true},
    };
    TakeDir outside;
    const std::string target = outside.file("target");
    {
        FILE* f = std::fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("keep", f);
        std::fclose(f);
    }
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.needsRoot && ::geteuid() != 0) {
            std::printf("skipped (needs root to give a file away): %s\n", tc.name);
            continue;
        }
        TakeDir dir;
        tc.plant(dir, target);
        EXPECT_EQ(vl_pair_remove_pending_at(dir.fd()), tc.answer);
        struct stat st {};
        // lstat looks at the link itself. A plain stat would follow it and report on the target,
        // hiding whether the link was removed.
        EXPECT_EQ(::lstat(dir.pending().c_str(), &st) == 0, tc.answer != 0) << "refused entries stay";
        // Read after every case: following the link to delete or empty the target would lose this
        // text.
        const auto kept = readBytes(target);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
        ::unlink(dir.pending().c_str());
        ::rmdir(dir.pending().c_str());
    }
}

TEST(CafFiles, WriterRefusesLinksAndForeignDirectories) {
    TakeDir dir;
    // A link in place of the take directory.
    const std::string real = dir.file("real");
    const std::string link = dir.file("link");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // The directory behind the link passes on the next line, so it is the link itself that is
    // refused.
    EXPECT_EQ(vl_pair_directory_validate(link.c_str()), EPERM);
    EXPECT_EQ(vl_pair_directory_validate(real.c_str()), 0);
    EXPECT_EQ(vl_pair_directory_validate(dir.file("missing").c_str()), ENOENT);
    int err = -1;
    // Opened as a directory without following links: the system answers ENOTDIR.
    EXPECT_EQ(vl_pair_create_channels(link.c_str(), 100, 2, &err), nullptr);
    EXPECT_EQ(err, ENOTDIR);
    EXPECT_EQ(vl_pair_create(link.c_str(), 100, &err), nullptr);
    EXPECT_EQ(err, ENOTDIR);
    // The pending file must not have appeared in the real directory through the link.
    EXPECT_EQ(::access((real + "/" + kVLPairPendingName).c_str(), F_OK), -1);

    // A link in place of the pending file: exclusive creation never follows it.
    const std::string target = dir.file("target");
    // The target does not exist yet. If creation followed the link, it would make the file, and
    // the access check below would find it.
    ASSERT_EQ(::symlink(target.c_str(), dir.pending().c_str()), 0);
    EXPECT_EQ(vl_pair_create_channels_at(dir.fd(), 100, 2, &err), nullptr);
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(::access(target.c_str(), F_OK), -1);
    EXPECT_EQ(vl_pair_remove_pending_at(dir.fd()), EPERM);  // a link is not ours to remove
    ASSERT_EQ(::unlink(dir.pending().c_str()), 0);
    EXPECT_EQ(vl_pair_remove_pending_at(dir.fd()), 0);  // missing: no error

    // Directory rules: mode, type, owner.
    EXPECT_EQ(vl_pair_directory_validate_fd(-1), EBADF);
    EXPECT_EQ(vl_pair_directory_validate_fd(dir.fd()), 0);
    // The mode must be exactly 0700. The extra sticky bit grants nobody access, yet it is refused
    // as well.
    ASSERT_EQ(::fchmod(dir.fd(), 01700), 0);
    EXPECT_EQ(vl_pair_directory_validate_fd(dir.fd()), EPERM);
    ASSERT_EQ(::fchmod(dir.fd(), 0750), 0);
    EXPECT_EQ(vl_pair_directory_validate_fd(dir.fd()), EPERM);
    EXPECT_EQ(vl_pair_directory_validate(dir.path().c_str()), EPERM);
    EXPECT_EQ(vl_pair_create_channels_at(dir.fd(), 100, 2, &err), nullptr);
    EXPECT_EQ(err, EPERM);
    // Back to a good mode, so that the next refusals are about the type of the entry, not about
    // this directory.
    ASSERT_EQ(::fchmod(dir.fd(), 0700), 0);
    const int file = ::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // A descriptor of a regular file answers EPERM here, whereas opening a link by path above gave
    // ENOTDIR.
    EXPECT_EQ(vl_pair_directory_validate_fd(file), EPERM);
    EXPECT_EQ(vl_pair_create_channels_at(file, 100, 2, &err), nullptr);
    EXPECT_EQ(err, EPERM);
    ::close(file);
    if (::geteuid() == 0) {
        // Root can still use the directory after giving it away, so these refusals come from the
        // ownership rule and not from the system's access check.
        ASSERT_EQ(::fchown(dir.fd(), 65534, 65534), 0);
        EXPECT_EQ(vl_pair_directory_validate_fd(dir.fd()), EPERM);
        EXPECT_EQ(vl_pair_create_channels_at(dir.fd(), 100, 2, &err), nullptr);
        EXPECT_EQ(err, EPERM);
        EXPECT_EQ(vl_pair_remove_current_at(dir.fd()), EPERM);
        // Ownership is given back before the last check and the cleanup.
        ASSERT_EQ(::fchown(dir.fd(), 0, 0), 0);
    }
    // After all the refused attempts to create a take, no pending file may have been left in the
    // directory.
    EXPECT_EQ(::access(dir.pending().c_str(), F_OK), -1);
}

// A recording process that dies before finalize never leaves anything that
// passes for a finished take, and a later take does not silently reuse it.
TEST(CafFiles, CrashBeforeFinalizeIsNeverATake) {
    enum Point { kBeforeCommit, kWhileRecording };
    for (const Point point : {kBeforeCommit, kWhileRecording}) {
        SCOPED_TRACE(point == kBeforeCommit ? "dies before commit" : "dies while recording");
        TakeDir dir;
        // The child inherits the open directory descriptor, so both processes work in the same
        // take directory.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int err = 0;
            VLPairWriter* w = vl_pair_create_channels_at(dir.fd(), 100000, 2, &err);
            // _exit skips destructors and exit handlers, so the child does not clean up objects
            // that fork copied from the parent. Code 2 is not a death by signal, so the parent's
            // check reports it.
            if (w == nullptr) ::_exit(2);
            if (point == kWhileRecording) {
                vl_pair_commit(w);
                vl_pair_activate(w);
                // Pushes 20000 of the 100000 frames, so the recording is cut off part way with
                // audio already handed over.
                pushPattern(w, 20000, 2);
            }
            ::raise(SIGKILL);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // SIGKILL cannot be caught, so no cleanup ran in the child. Any other ending means the
        // crash was not the one intended.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        std::int32_t exists = -1;
        int err = -1;
        if (point == kBeforeCommit) {
            // The pending file stays pending: no current take appears, and the
            // next writer is refused until the leftover is removed.
            EXPECT_NE(::access(dir.pending().c_str(), F_OK), -1);
            // Having no take is a normal answer: the call returns 0 and reports it through exists.
            EXPECT_EQ(vl_pair_current_exists_at(dir.fd(), &exists), 0);
            EXPECT_EQ(exists, 0);
            EXPECT_EQ(vl_pair_playback_load_at(dir.fd(), &err), nullptr);
            EXPECT_EQ(err, ENOENT);
            // Naming the pending file directly does not get round the rule either: it is not a
            // finished take.
            EXPECT_EQ(vl_pair_playback_load(dir.pending().c_str(), &err), nullptr);
            EXPECT_EQ(err, EINVAL);
            EXPECT_EQ(vl_pair_create_channels_at(dir.fd(), 100, 2, &err), nullptr);
            EXPECT_EQ(err, EEXIST);
            // Without this removal the fresh take at the end would be refused with EEXIST as well.
            EXPECT_EQ(vl_pair_remove_pending_at(dir.fd()), 0);
        } else {
            // Committed, but its header still counts no frames: readers refuse it
            // (ours) or see an empty take (libsndfile), never the partial audio.
            EXPECT_GT(readBytes(dir.current()).size(), 92u);
            EXPECT_EQ(vl_pair_playback_load_at(dir.fd(), &err), nullptr);
            EXPECT_EQ(err, EINVAL);
#ifdef VL_HAVE_SNDFILE
            SF_INFO info{};
            // libsndfile may refuse the file or open it; only a frame count above 0 would be
            // wrong.
            if (SNDFILE* f = sf_open(dir.current().c_str(), SFM_READ, &info)) {
                EXPECT_EQ(info.frames, 0);
                sf_close(f);
            }
#endif
        }
        // A fresh take can then be made and read back.
        EXPECT_EQ(writeTake(dir.fd(), 2, 700), 0);
        VLPairPlayback* p = vl_pair_playback_load_at(dir.fd(), &err);
        ASSERT_NE(p, nullptr) << err;
        // 700 differs from the frame numbers used by the child, so leftover audio could not be
        // mistaken for the new take.
        EXPECT_EQ(vl_pair_playback_frames(p), 700u);
        vl_pair_playback_destroy(p);
    }
}
