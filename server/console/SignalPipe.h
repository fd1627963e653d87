#pragma once

// Signals delivered into the event loop: the handler only writes the signal's number into a
// socket pair, which is all a handler may safely do, and the notifier wakes the loop to read it.
// One per process.

#include <QSocketNotifier>

#include <initializer_list>
#include <memory>

namespace zanthe::console {

class SignalPipe {
public:
    // Null when the socket pair cannot be made; the signals then keep their default actions.
    static std::unique_ptr<SignalPipe> watch(std::initializer_list<int> numbers);

    QSocketNotifier& notifier() { return m_notifier; }
    // The next signal received, or 0 when none is waiting.
    int take();

private:
    explicit SignalPipe(int readEnd) : m_notifier(readEnd, QSocketNotifier::Read) {}
    QSocketNotifier m_notifier;
};

} // namespace zanthe::console
