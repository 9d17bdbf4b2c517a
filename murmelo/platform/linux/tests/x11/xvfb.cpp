/*
 * Runs Xvfb as a child process and learns which display it chose. start() forks, puts a pipe's
 * write end on the child's descriptor 3 and execs Xvfb with -displayfd 3. It then reads the pipe
 * until a newline arrives and keeps ":" plus the number. stop(), which the destructor also calls,
 * terminates and reaps the child; a pid_ of -1 means no server is running.
 */
#include "xvfb.h"

#include <QStandardPaths>
#include <QStringList>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace x11test {
namespace {

constexpr int startTimeoutMs = 30000; // a loaded two-core machine may take its time to start a server

} // namespace

bool Xvfb::installed() {
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
}

Xvfb::~Xvfb() {
    stop();
}

bool Xvfb::start(const QStringList& extraArguments) {
    QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        error_ = QStringLiteral("Xvfb is not installed (package xvfb)");
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = QStringLiteral("pipe: ") + QString::fromUtf8(std::strerror(errno));
        return false;
    }
    // The argv pointers built below point into these byte arrays, so this list must outlive execv.
    QList<QByteArray> arguments{program.toLocal8Bit(), "-displayfd", "3", "-nolisten", "tcp", "-screen", "0",
                                "800x600x24",          "-noreset"};
    for (const QString& argument : extraArguments)
        arguments.append(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // The server must not outlive a test program that crashed or was killed by a timeout.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(fds[1], 3); // dup2 clears close-on-exec on the copy
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closes its write end before this check so that read() sees end of file when the
    // child exits, instead of waiting out the timeout.
    if (pid_ < 0) {
        ::close(fds[0]);
        error_ = QStringLiteral("fork: ") + QString::fromUtf8(std::strerror(errno));
        return false;
    }

    // Xvfb writes its display number once it accepts connections.
    QByteArray number;
    pollfd readable{fds[0], POLLIN, 0};
    // Each poll waits the full timeout anew. A timeout, a poll error or end of file leaves the
    // loop without a newline, which counts as failure.
    while (!number.endsWith('\n')) {
        int ready = ::poll(&readable, 1, startTimeoutMs);
        if (ready <= 0)
            break;
        char buffer[16];
        ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        number.append(buffer, got);
    }
    ::close(fds[0]);
    if (!number.endsWith('\n')) {
        error_ = QStringLiteral("Xvfb did not start within %1 s").arg(startTimeoutMs / 1000);
        stop();
        return false;
    }
    // A pipe holding "1\n" gives ":1".
    display_ = ":" + number.trimmed();
    return true;
}

void Xvfb::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // 100 checks 50 ms apart give the server about five seconds to exit before SIGKILL.
    for (int waited = 0; waited < 100; ++waited) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        ::usleep(50'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

} // namespace x11test
