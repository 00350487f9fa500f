// Helpers shared by libmorqt's tests: one Qt application per test binary, a
// private temporary folder, and the feeder tool as a child process.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testutil {

// The application object Qt needs; created once, on first use.
template <typename App = QCoreApplication>
inline void ensureApplication()
{
    static int argc = 1;
    static char arg0[] = "morqt-test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance())
        new App(argc, argv);
}

// A channel name no other run uses.
inline std::string uniqueChannel(const char* what)
{
    static int serial = 0;
    return "morqt-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(serial++);
}

inline void removeChannel(const std::string& name)
{
    shm_unlink(("/morvane-shm-" + name).c_str());
}

// A child process, stopped (SIGTERM, then SIGKILL) and reaped when destroyed.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::string& outputPath = "/dev/null")
    {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_GT(pid_, 0) << "cannot start " << argv[0];
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo)
    {
        if (pid_ > 0)
            kill(pid_, signo);
    }
    // Exit status, or -1 when it had to be killed.
    int stop()
    {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGCONT);
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 500; i++) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

private:
    pid_t pid_ = -1;
};

} // namespace testutil
