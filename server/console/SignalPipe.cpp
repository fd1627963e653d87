/*
 * Turns signals into bytes on a process-wide socket pair: watch makes the pair before it installs
 * onSignal, which writes to end 1, and take reads from end 0.
 */
#include "console/SignalPipe.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zanthe::console {

namespace {

int g_signalPipe[2] = {-1, -1};

extern "C" void onSignal(int signo) {
    // The interrupted code may be about to read errno, so the write must not change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

std::unique_ptr<SignalPipe> SignalPipe::watch(std::initializer_list<int> numbers) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return nullptr;
    ::fcntl(g_signalPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signo : numbers)
        ::sigaction(signo, &action, nullptr);
    return std::unique_ptr<SignalPipe>(new SignalPipe(g_signalPipe[0]));
}

int SignalPipe::take() {
    unsigned char signo = 0;
    // The read end is non-blocking, so with nothing waiting the read fails at once and gives 0.
    return ::read(g_signalPipe[0], &signo, 1) == 1 ? int(signo) : 0;
}

} // namespace zanthe::console
