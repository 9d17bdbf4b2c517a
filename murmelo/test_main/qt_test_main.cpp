// Qt classes that observe or format (QSettings, QLocale, signals) want an application object; the tests need
// no event loop of their own. Dates are formatted in UTC so that expected texts do not depend on the machine.

#include <QCoreApplication>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

int main(int argc, char** argv) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
