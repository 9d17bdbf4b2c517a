#pragma once

// A private X server for the tests: Xvfb on a display number it picks itself (-displayfd), so that parallel test
// runs never collide, and that dies with the test program.

#include <QByteArray>
#include <QStringList>
#include <sys/types.h>

namespace x11test {

class Xvfb {
public:
    Xvfb() = default;
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    /// Whether the Xvfb program is installed at all.
    static bool installed();

    /// Starts the server with `extraArguments` and waits until it accepts connections. On failure, `error()` says
    /// why.
    bool start(const QStringList& extraArguments = {});
    void stop();

    /// ":N"
    const QByteArray& display() const { return display_; }
    const QString& error() const { return error_; }

private:
    pid_t pid_ = -1;
    QByteArray display_;
    QString error_;
};

/// The server the whole test program runs against, started by main before the QGuiApplication.
const Xvfb& sharedServer();
/// Why there is no shared server: empty when there is one.
const QString& sharedServerProblem();
/// True when the shared server is missing because Xvfb is not installed (then tests skip instead of failing).
bool xvfbMissing();

} // namespace x11test

/// At the start of every test that needs the shared X server.
#define REQUIRE_X_SERVER()                                                                                             \
    do {                                                                                                               \
        if (::x11test::xvfbMissing())                                                                                  \
            GTEST_SKIP() << ::x11test::sharedServerProblem().toStdString();                                            \
        ASSERT_TRUE(::x11test::sharedServerProblem().isEmpty()) << ::x11test::sharedServerProblem().toStdString();     \
    } while (false)
