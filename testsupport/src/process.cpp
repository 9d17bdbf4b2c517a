/*
 * Runs a program as a child process, with its standard input, output and error connected to pipes,
 * and waits for it to finish. It feeds the given input to the child and collects both of the
 * child's outputs until the child closes them. The pipes are created close-on-exec, so the only
 * copies the child keeps are the ones posix_spawn's dup2 actions place on descriptors 0, 1 and 2.
 * A single poll loop writes the input and reads both outputs at the same time. The parent waits
 * for the child only after both outputs have reached end of file.
 */
#include "testsupport/process.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {
// The posix_spawn functions return an error number instead of setting errno, so the returned
// status itself becomes the error code; zero means success.
void checkSpawn(int status, const char* what) {
    if (status != 0)
        throw std::system_error(status, std::generic_category(), what);
}
} // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::system_error(errno, std::generic_category(), "pipe2");

    posix_spawn_file_actions_t actions;
    checkSpawn(posix_spawn_file_actions_init(&actions), "file actions");
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its copies of the child's pipe ends here: while out[1] or err[1] stays
    // open in this process, reads on out[0] and err[0] would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        throw std::system_error(spawned, std::generic_category(), "posix_spawn " + program);
    }

    // Feed and drain at the same time so that neither side blocks on a full pipe.
    signal(SIGPIPE, SIG_IGN);
    // Without O_NONBLOCK, an input larger than the pipe's free space would block in write until
    // the child read it, so the loop could not drain output that the child is stuck writing.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    ProcessResult result;
    std::size_t written = 0;
    int inFd = in[1];
    // With no input, the child's standard input is closed at once, so the child sees end of file
    // on its first read.
    if (input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    char buffer[65536];
    while (outOpen || errOpen) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (!outOpen)
            fds[0].fd = -1;
        if (!errOpen)
            fds[1].fd = -1;
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inFd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<std::size_t>(n);
            // A write error other than EAGAIN, such as EPIPE after the child closed its input,
            // counts the whole input as written, and the rest is dropped.
            if (n < 0 && errno != EAGAIN)
                written = input.size();
            if (written == input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0)
                    (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
                else if (n == 0 || errno != EINTR)
                    (i == 0 ? outOpen : errOpen) = false;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);
    close(out[0]);
    close(err[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal is reported the way shells report it: signal 9 gives 128 + 9 =
    // 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace testsupport
