#include "ui/GameWindow.h"

#include "widgets/Twips.h"

#include "ui/ArenaView.h"
#include "world/Flight.h"
#include "world/Shots.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <cmath>

namespace zanthe::ui {

using widgets::sansSerifFont;
using widgets::twipsRect;
using widgets::twipsToPixels;

namespace {

// Shot ticks before the owner sets a reporter have nowhere to send their hits.
class DroppedKills final : public world::KillReporter {
public:
    void sendKill(const QString&, const QString&) override {}
};

void greenOnBlack(QWidget* w) {
    QPalette pal = w->palette();
    const QColor green(0, 192, 0);
    pal.setColor(QPalette::Base, Qt::black);
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::Text, green);
    pal.setColor(QPalette::WindowText, green);
    pal.setColor(QPalette::ButtonText, green);
    pal.setColor(QPalette::Button, Qt::black);
    w->setPalette(pal);
    w->setFont(sansSerifFont(8.25));
}

// Only the text area is green on black; the scroll bars keep the system's look.
void systemScrollBars(QAbstractScrollArea* area) {
    for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()}) {
        QPalette system = QApplication::palette(bar);
        system.setResolveMask(~QPalette::ResolveMask(0)); // every role set: nothing inherited
        bar->setPalette(system);
    }
}

// The chat input reports only the key its handler acts on: Enter, as key code 13.
int keyCode(const QKeyEvent& e) {
    return e.key() == Qt::Key_Return || e.key() == Qt::Key_Enter ? 13 : 0;
}

// The block breaks a text makes in a text document: CR LF counts once, as do a lone CR or LF,
// a paragraph separator and the frame marks.
int blockBreaks(QStringView text) {
    int breaks = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        if (c == u'\r' || c == u'\n' || c == QChar::ParagraphSeparator || c == QChar(0xfdd0) ||
            c == QChar(0xfdd1))
            ++breaks;
    }
    return breaks;
}

} // namespace

GameWindow::GameWindow(QWidget* parent)
    : QWidget(parent), m_ownModel(std::make_unique<world::ClientModel>()), m_model(*m_ownModel) {
    build();
}

GameWindow::GameWindow(world::ClientModel& model, QWidget* parent)
    : QWidget(parent), m_model(model) {
    build();
}

GameWindow::~GameWindow() {
    if (m_model.chat == &m_chatText)
        m_model.chat = nullptr;
}

void GameWindow::build() {
    m_model.chat = &m_chatText;
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(kDesignCaption);
    setFixedSize(twipsToPixels(kWidthTwips), twipsToPixels(kHeightTwips));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);

    // The arena is the whole drawing area; the controls lie on top of its lower panel.
    m_arena = new ArenaView(m_model, this);
    m_arena->setGeometry(rect());

    m_chatBox = new QPlainTextEdit(this);
    m_chatBox->setObjectName(QStringLiteral("txtChat"));
    m_chatBox->setGeometry(twipsRect(120, 7560, 5895, 1575));
    m_chatBox->setReadOnly(true);
    m_chatBox->setUndoRedoEnabled(false);
    m_chatBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_chatBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_chatBox->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    greenOnBlack(m_chatBox);
    systemScrollBars(m_chatBox);

    m_chatInput = new QLineEdit(this);
    m_chatInput->setObjectName(QStringLiteral("txtSend"));
    m_chatInput->setGeometry(twipsRect(120, 9240, 5895, 495));
    greenOnBlack(m_chatInput);
    // The style draws the input's frame from the window colour, which on black cannot be
    // seen; a green one shows where to type. (A style sheet would do too, but makes every
    // arena frame repaint twice while the input has the focus.)
    QPalette framed = m_chatInput->palette();
    framed.setColor(QPalette::Window, QColor(0, 192, 0));
    m_chatInput->setPalette(framed);
    // Opaque, so that its caret's blinking never repaints the arena beneath it.
    m_chatInput->setAttribute(Qt::WA_OpaquePaintEvent);
    m_chatInput->setMaxLength(world::kChatInputLimit);
    m_chatInput->installEventFilter(this);
    connect(m_chatInput, &QLineEdit::textEdited, this, &GameWindow::sendEdited);

    auto makeLabel = [this](int number, const QString& caption, int left, int top) {
        auto* label = new QLabel(caption, this);
        label->setObjectName(QStringLiteral("Label%1").arg(number));
        label->setTextFormat(Qt::PlainText);
        label->setAttribute(Qt::WA_TranslucentBackground);
        QPalette lp = label->palette();
        lp.setColor(QPalette::WindowText, Qt::white);
        label->setPalette(lp);
        label->setFont(sansSerifFont(8.25));
        label->move(twipsToPixels(left), twipsToPixels(top));
        label->adjustSize();
        m_labels[number - 1] = label;
        return label;
    };
    makeLabel(1, QStringLiteral("ID"), 6240, 7920);
    makeLabel(2, QStringLiteral("Player Name"), 7560, 7920);
    makeLabel(5, QStringLiteral("Player Colour"), 9120, 7920);
    makeLabel(3, QStringLiteral("Kills"), 10680, 7920);
    makeLabel(4, QStringLiteral("Deaths"), 11400, 7920);
    QLabel* label6 = makeLabel(6, QStringLiteral("Sound Device:"), 6240, 7560);
    label6->setFont(sansSerifFont(9.75));
    label6->setGeometry(twipsRect(6240, 7560, 1455, 255));

    m_deviceList = new QComboBox(this);
    m_deviceList->setObjectName(QStringLiteral("cmbDevices"));
    m_deviceList->setEditable(true);
    m_deviceList->setGeometry(twipsRect(7680, 7500, 4335, 315));
    m_deviceList->setFont(sansSerifFont(8.25));
    m_deviceList->setEditText(QStringLiteral("Combo1"));

    auto makeList = [this](const char* name, int left, int width) {
        auto* list = new QListWidget(this);
        list->setObjectName(QString::fromLatin1(name));
        list->setGeometry(twipsRect(left, 8160, width, 1620));
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setUniformItemSizes(true);
        list->setTextElideMode(Qt::ElideNone); // a long name is cut at the edge, not shortened
        greenOnBlack(list);
        systemScrollBars(list);
        return list;
    };
    m_idList = makeList("listID", 6240, 1215);
    m_nameList = makeList("listPlayerName", 7560, 1455);
    m_colourList = makeList("listPlayerColour", 9120, 1455);
    m_killsList = makeList("listWins", 10680, 615);
    m_deathsList = makeList("listLosses", 11400, 615);
    // The five columns are one table: one scroll position and one selected row for all, so a
    // name never stands beside another player's ID or score.
    for (QListWidget* list : scoreboardLists()) {
        connect(list->verticalScrollBar(), &QScrollBar::valueChanged, this,
                [this](int value) { followScroll(value); });
        connect(list, &QListWidget::currentRowChanged, this,
                [this](int row) { followSelection(row); });
    }

    // The game timers run from the window's creation; precise, since every client must move
    // the world at the same rate.
    m_shotTimer.setTimerType(Qt::PreciseTimer);
    m_shipTimer.setTimerType(Qt::PreciseTimer);
    m_snapshotTimer.setTimerType(Qt::PreciseTimer);
    m_exitTimer.setTimerType(Qt::PreciseTimer);
    m_shotTimer.setInterval(30);
    m_shipTimer.setInterval(50);
    m_snapshotTimer.setInterval(200);
    m_exitTimer.setInterval(1);
    connect(&m_shotTimer, &QTimer::timeout, this, &GameWindow::moveShots);
    connect(&m_shipTimer, &QTimer::timeout, this, &GameWindow::moveShips);
    connect(&m_snapshotTimer, &QTimer::timeout, this, &GameWindow::snapshotDue);
    connect(&m_exitTimer, &QTimer::timeout, this, &GameWindow::exitTick);
    m_shotTimer.start();
    m_shipTimer.start();
    m_snapshotTimer.start();

    refresh();
}

QLabel* GameWindow::label(int number) const {
    return number >= 1 && number <= 6 ? m_labels[number - 1] : nullptr;
}

int GameWindow::leftTwips() const {
    return x() * kTwipsPerPixel;
}
int GameWindow::topTwips() const {
    return y() * kTwipsPerPixel;
}
void GameWindow::setLeftTwips(int left) {
    move(twipsToPixels(left), y());
}
void GameWindow::setTopTwips(int top) {
    move(x(), twipsToPixels(top));
}
int GameWindow::widthTwips() const {
    return frameGeometry().width() * kTwipsPerPixel;
}
int GameWindow::screenWidthTwips() const {
    const QScreen* s = screen();
    return s ? s->geometry().width() * kTwipsPerPixel : 0;
}

void GameWindow::moveShots() {
    if (m_killReporter) {
        world::stepShots(m_model, *m_killReporter);
    } else {
        DroppedKills dropped;
        world::stepShots(m_model, dropped);
    }
    m_arena->ticked(DrawnMotion::Tick::Shots);
}

void GameWindow::moveShips() {
    world::stepShips(m_model);
    m_arena->ticked(DrawnMotion::Tick::Ship);
    // Also picks up list changes that nobody announced.
    refresh();
}

void GameWindow::refresh() {
    mirrorList(m_idList, m_model.scoreboard.ids, m_revListID);
    mirrorList(m_nameList, m_model.scoreboard.names, m_revPlayerName);
    mirrorList(m_colourList, m_model.scoreboard.colours, m_revPlayerColour);
    mirrorList(m_killsList, m_model.scoreboard.kills, m_revWins);
    mirrorList(m_deathsList, m_model.scoreboard.deaths, m_revLosses);
    // Rows came and went one column at a time; the ID column's position holds for all.
    followScroll(m_idList->verticalScrollBar()->value());
    mirrorChat();
    mirrorSend();
    m_arena->updateIfChanged();
}

std::array<QListWidget*, 5> GameWindow::scoreboardLists() const {
    return {m_idList, m_nameList, m_colourList, m_killsList, m_deathsList};
}

void GameWindow::followScroll(int value) {
    for (QListWidget* list : scoreboardLists())
        if (list->verticalScrollBar()->value() != value)
            list->verticalScrollBar()->setValue(value);
}

void GameWindow::followSelection(int row) {
    for (QListWidget* list : scoreboardLists())
        if (list->currentRow() != row && row < list->count())
            list->setCurrentRow(row);
}

void GameWindow::mirrorList(QListWidget* widget, const world::ListBox& box,
                            quint64& mirroredRevision) {
    if (box.revision == mirroredRevision && widget->count() == box.count())
        return;
    mirroredRevision = box.revision;
    // Row by row, so that the selection and scroll position survive an update.
    const int n = box.count();
    while (widget->count() > n)
        delete widget->takeItem(widget->count() - 1);
    for (int i = 0; i < n; ++i) {
        if (i < widget->count()) {
            QListWidgetItem* item = widget->item(i);
            if (item->text() != box.items.at(i))
                item->setText(box.items.at(i));
        } else {
            widget->addItem(box.items.at(i));
        }
    }
}

void GameWindow::mirrorChat() {
    const ChatText& box = m_chatText;
    if (box.revision() == m_revChat && box.text() == m_mirroredChat)
        return;
    m_revChat = box.revision();
    // A full box drops its oldest lines with every new one; the widget drops the same blocks
    // and appends, rather than laying out 30000 characters again for each line.
    const qint64 dropped = box.droppedFront() - m_mirroredDropped;
    m_mirroredDropped = box.droppedFront();
    bool followed = false;
    if (dropped >= 0 && dropped <= m_mirroredChat.size()) {
        const QStringView kept = QStringView(m_mirroredChat).mid(dropped);
        if (!kept.isEmpty() && QStringView(box.text()).startsWith(kept)) {
            QTextCursor cursor(m_chatBox->document());
            if (dropped > 0) {
                cursor.movePosition(QTextCursor::Start);
                cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                                    blockBreaks(QStringView(m_mirroredChat).left(dropped)));
                cursor.removeSelectedText();
            }
            if (box.text().size() > kept.size()) {
                cursor.movePosition(QTextCursor::End);
                cursor.insertText(box.text().mid(kept.size()));
            }
            followed = true;
        }
    }
    if (!followed)
        m_chatBox->setPlainText(box.text());
    m_mirroredChat = box.text();
    // The caret goes where the model put it (the end), and the box follows it.
    m_chatBox->moveCursor(QTextCursor::End);
    m_chatBox->ensureCursorVisible();
}

void GameWindow::mirrorSend() {
    const world::TextBox& box = m_chatInputText;
    if (box.revision == m_revSend && box.text == m_chatInput->text())
        return;
    m_revSend = box.revision;
    if (m_chatInput->text() != box.text)
        m_chatInput->setText(box.text);
}

void GameWindow::sendEdited(const QString& text) {
    world::TextBox& box = m_chatInputText;
    box.text = text;
    box.selStart = m_chatInput->cursorPosition();
    box.selLength = 0;
    ++box.revision;
    m_revSend = box.revision;
}

void GameWindow::showSoundDevices(const QStringList& descriptions) {
    const QSignalBlocker block(m_deviceList);
    m_deviceList->clear();
    m_deviceList->addItems(descriptions);
    m_deviceList->setCurrentIndex(descriptions.isEmpty() ? -1 : 0);
    // Until an entry is selected the box keeps showing its design text.
    if (descriptions.isEmpty())
        m_deviceList->setEditText(QStringLiteral("Combo1"));
}

void GameWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first keystrokes go to the chat input.
    m_chatInput->setFocus();
}

void GameWindow::closeEvent(QCloseEvent* event) {
    if (m_closeAllowed) {
        event->accept();
        return;
    }
    event->ignore();
    emit closeRequested();
}

bool GameWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_chatInput && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (const int code = keyCode(*key)) {
            // Holding Enter sends one line, not one per repeat.
            if (key->isAutoRepeat())
                return true;
            emit sendKeyDown(code);
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace zanthe::ui
