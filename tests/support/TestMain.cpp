#include <QApplication>
#include <gtest/gtest.h>

// One QApplication for the whole suite: widgets, timers and sockets need it,
// and the offscreen platform keeps the tests off any real display.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
