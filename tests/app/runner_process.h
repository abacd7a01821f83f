#pragma once
// The session runner (stenvo-session) started with its output on a pipe, read line by
// line, and (with `withInput`) its standard input on a pipe the test writes commands to.
//
// Threads: one test thread.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

class RunnerProcess {
public:
    explicit RunnerProcess(std::vector<std::string> args, bool withInput = false) {
        int out[2], in[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
        if (withInput && ::pipe2(in, O_CLOEXEC) != 0) std::abort();
        args.insert(args.begin(), VL_STENVO_SESSION_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            if (withInput) ::dup2(in[0], STDIN_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
        if (withInput) {
            ::close(in[0]);
            in_ = in[1];
        }
    }
    ~RunnerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        if (in_ >= 0) ::close(in_);
    }
    // Reads until `text` appeared (true) or the output ended.
    bool waitFor(const std::string& text) {
        char buffer[4096];
        while (output_.find(text) == std::string::npos) {
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Writes a line to the runner's standard input (with `withInput`).
    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return in_ >= 0 && ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Ends the runner's standard input.
    void closeInput() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    int exitCode() {
        waitFor("\x01");  // to the end of the output
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string output_;
};
