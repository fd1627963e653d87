#include "SanitizerOptions.h"
#include "eventloop/EpollDispatcher.h"

#include <QApplication>
#include <gtest/gtest.h>

// The sanitizers read their settings from these hooks before main() runs, so every test binary
// carries them whatever environment CTest hands it. An ASAN_OPTIONS or UBSAN_OPTIONS set by
// hand still adds to and overrides them.
extern "C" {
const char* __asan_default_options() {
    return ZANTHE_ASAN_OPTIONS;
}
const char* __lsan_default_options() {
    // lsan.supp names what outside libraries leave behind and our code cannot free.
    return ZANTHE_LSAN_OPTIONS;
}
const char* __ubsan_default_options() {
    return ZANTHE_UBSAN_OPTIONS;
}
}

// One QApplication for the whole suite: widgets, timers and sockets need it,
// and the offscreen platform keeps the tests off any real display. ZANTHE_TEST_EVENT_LOOP=epoll
// runs the main thread on the headless server's event loop instead (suites without windows
// only: it delivers no window-system events).
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    if (qgetenv("ZANTHE_TEST_EVENT_LOOP") == "epoll")
        QApplication::setEventDispatcher(zanthe::eventloop::createEventDispatcher());
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
