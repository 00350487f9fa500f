/*
 * Runs outside programs in the background. A call copies the arguments into a heap object and
 * hands it to a detached thread, which spawns the program, waits for it to end and frees the
 * object. A counter under a mutex tracks the threads, and waitForSystemCommands blocks until it is
 * zero. An empty command or a failed thread creation is thrown to the caller, while a failed start
 * or the exit status goes to the log only.
 */
#include "command.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <logger.h>

extern char** environ;

namespace {

const size_t kCommandStack = 50000;

struct Command {
    std::vector<std::string> argv;
    std::string text;
};

std::mutex running_mutex;
std::condition_variable running_changed;
int running = 0;

void commandEnded()
{
    std::lock_guard<std::mutex> hold(running_mutex);
    --running;
    running_changed.notify_all();
}

void* commandThread(void* arg)
{
    Command* command = static_cast<Command*>(arg);
    logger::debug("Performing sys command \"%s\"", command->text.c_str());

    std::vector<char*> argv;
    // The pointers refer into the command's own strings, so it must not change or be freed before
    // the spawn.
    for (std::string& a : command->argv)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The child gets standard input and output only: the recorder's sockets
    // and files must not leak into outside scripts.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the program must be given as a path. It returns the
    // error number itself.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        logger::error("Sys command \"%s\" could not be started: %s", command->text.c_str(), strerror(rc));
    } else {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        logger::debug("Sys command \"%s\" returned %d", command->text.c_str(), status);
    }
    delete command;
    commandEnded();
    return nullptr;
}

} // namespace

void runSystemCommand(const std::vector<std::string>& argv)
{
    if (argv.empty())
        throw "there's nothing to start";
    Command* command = new Command;
    command->argv = argv;
    command->text = argv[0];
    for (size_t i = 1; i < argv.size(); ++i)
        command->text += " \"" + argv[i] + "\"";

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kCommandStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    {
        std::lock_guard<std::mutex> hold(running_mutex);
        // Raised before the thread exists, so a quick command cannot lower the count first.
        ++running;
    }
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, commandThread, command);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete command;
        commandEnded();
        throw "couldn't create thread for system command";
    }
}

// The arguments must end with a null pointer of type const char*.
void runSystemCommand(const char* program, ...)
{
    if (!program)
        throw "there's nothing to start";
    std::vector<std::string> argv{program};
    va_list args;
    va_start(args, program);
    while (const char* a = va_arg(args, const char*))
        argv.push_back(a);
    va_end(args);
    runSystemCommand(argv);
}

void waitForSystemCommands()
{
    std::unique_lock<std::mutex> hold(running_mutex);
    running_changed.wait(hold, [] { return running == 0; });
}
