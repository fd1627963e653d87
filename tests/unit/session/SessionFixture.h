#pragma once

#include "FakeTransport.h"
#include "codec/Messages.h"
#include "session/Session.h"
#include "ui/ChatText.h"

#include <gtest/gtest.h>

#include <QtEndian>

namespace zanthe::session::test {

// A session over a fake transport, with scripted prompts; endProgram is counted, not obeyed.
class SessionTest : public ::testing::Test {
protected:
    world::ClientModel model;
    ui::ChatText chat;    // the chat box's text
    world::TextBox input; // the chat input's text
    dialogs::ScriptedDialogs dialogs;
    std::shared_ptr<TransportLog> log = std::make_shared<TransportLog>();
    int ends = 0;
    ClientSession session{model, dialogs, fakeOptions(log, [this] { ++ends; })};

    SessionTest() { model.chat = &chat; }

    void init() { ASSERT_TRUE(session.setUpTransport()); }

    void deliver(const QByteArray& message) { session.receive(message); }

    // Puts `ids` on the scoreboard's ID column, as applyScoreboard would.
    void listOnScoreboard(std::initializer_list<const char*> ids) {
        model.scoreboard.ids.clear();
        for (const char* id : ids)
            model.scoreboard.ids.addItem(QString::fromLatin1(id));
    }

    std::vector<int> sentTypes() const {
        std::vector<int> types;
        for (const QByteArray& m : log->sent)
            types.push_back(m.isEmpty() ? -1 : static_cast<quint8>(m.at(0)));
        return types;
    }
};

// A string field as the wire carries it, written out by hand: uint32 count, UTF-16LE units.
inline QByteArray wireString(const QString& text) {
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(static_cast<quint32>(text.size()), bytes.data());
    for (QChar c : text) {
        bytes.append(static_cast<char>(c.unicode() & 0xff));
        bytes.append(static_cast<char>(c.unicode() >> 8));
    }
    return bytes;
}

inline QByteArray wireInt(qint64 value, int width) {
    QByteArray bytes;
    for (int i = 0; i < width; ++i)
        bytes.append(static_cast<char>((value >> (8 * i)) & 0xff));
    return bytes;
}

} // namespace zanthe::session::test
