// The view tests run Qt Widgets on the offscreen platform: no display is needed, and every machine draws alike.

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <time.h>

int main(int argc, char** argv) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
