#include "ui/FrmMain.h"

#include "widgets/Twips.h"

#include "ui/ArenaView.h"
#include "world/Arena.h"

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

namespace {

// Shot ticks before the owner sets a reporter have nowhere to send their hits.
class DroppedKills final : public world::KillReporter {
public:
    void SendKill(const QString&, const QString&) override {}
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

FrmMain::FrmMain(QWidget* parent)
    : QWidget(parent), m_ownModel(std::make_unique<world::ClientModel>()), m_model(*m_ownModel) {
    build();
}

FrmMain::FrmMain(world::ClientModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
    build();
}

FrmMain::~FrmMain() = default;

void FrmMain::build() {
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

    m_txtChat = new QPlainTextEdit(this);
    m_txtChat->setObjectName(QStringLiteral("txtChat"));
    m_txtChat->setGeometry(twipsRect(120, 7560, 5895, 1575));
    m_txtChat->setReadOnly(true);
    m_txtChat->setUndoRedoEnabled(false);
    m_txtChat->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_txtChat->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_txtChat->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    greenOnBlack(m_txtChat);
    systemScrollBars(m_txtChat);

    m_txtSend = new QLineEdit(this);
    m_txtSend->setObjectName(QStringLiteral("txtSend"));
    m_txtSend->setGeometry(twipsRect(120, 9240, 5895, 495));
    greenOnBlack(m_txtSend);
    // The style draws the input's frame from the window colour, which on black cannot be
    // seen; a green one shows where to type. (A style sheet would do too, but makes every
    // arena frame repaint twice while the input has the focus.)
    QPalette framed = m_txtSend->palette();
    framed.setColor(QPalette::Window, QColor(0, 192, 0));
    m_txtSend->setPalette(framed);
    // Opaque, so that its caret's blinking never repaints the arena beneath it.
    m_txtSend->setAttribute(Qt::WA_OpaquePaintEvent);
    m_txtSend->setMaxLength(world::kChatInputLimit);
    m_txtSend->installEventFilter(this);
    connect(m_txtSend, &QLineEdit::textEdited, this, &FrmMain::sendEdited);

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

    m_cmbDevices = new QComboBox(this);
    m_cmbDevices->setObjectName(QStringLiteral("cmbDevices"));
    m_cmbDevices->setEditable(true);
    m_cmbDevices->setGeometry(twipsRect(7680, 7500, 4335, 315));
    m_cmbDevices->setFont(sansSerifFont(8.25));
    m_cmbDevices->setEditText(QStringLiteral("Combo1"));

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
    m_listID = makeList("listID", 6240, 1215);
    m_listPlayerName = makeList("listPlayerName", 7560, 1455);
    m_listPlayerColour = makeList("listPlayerColour", 9120, 1455);
    m_listWins = makeList("listWins", 10680, 615);
    m_listLosses = makeList("listLosses", 11400, 615);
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
    m_tmrShots.setTimerType(Qt::PreciseTimer);
    m_tmrShip.setTimerType(Qt::PreciseTimer);
    m_tmrSendPlayerData.setTimerType(Qt::PreciseTimer);
    m_timer1.setTimerType(Qt::PreciseTimer);
    m_tmrShots.setInterval(30);
    m_tmrShip.setInterval(50);
    m_tmrSendPlayerData.setInterval(200);
    m_timer1.setInterval(1);
    connect(&m_tmrShots, &QTimer::timeout, this, &FrmMain::tmrShots_Timer);
    connect(&m_tmrShip, &QTimer::timeout, this, &FrmMain::tmrShip_Timer);
    connect(&m_tmrSendPlayerData, &QTimer::timeout, this, &FrmMain::sendPlayerDataTick);
    connect(&m_timer1, &QTimer::timeout, this, &FrmMain::timer1Tick);
    m_tmrShots.start();
    m_tmrShip.start();
    m_tmrSendPlayerData.start();

    refresh();
}

QLabel* FrmMain::label(int number) const {
    return number >= 1 && number <= 6 ? m_labels[number - 1] : nullptr;
}

int FrmMain::leftTwips() const {
    return x() * kTwipsPerPixel;
}
int FrmMain::topTwips() const {
    return y() * kTwipsPerPixel;
}
void FrmMain::setLeftTwips(int left) {
    move(twipsToPixels(left), y());
}
void FrmMain::setTopTwips(int top) {
    move(x(), twipsToPixels(top));
}
int FrmMain::widthTwips() const {
    return frameGeometry().width() * kTwipsPerPixel;
}
int FrmMain::screenWidthTwips() const {
    const QScreen* s = screen();
    return s ? s->geometry().width() * kTwipsPerPixel : 0;
}

void FrmMain::tmrShots_Timer() {
    if (m_killReporter) {
        world::ShotTick(m_model, *m_killReporter);
    } else {
        DroppedKills dropped;
        world::ShotTick(m_model, dropped);
    }
    m_arena->ticked(DrawnMotion::Tick::Shots);
}

void FrmMain::tmrShip_Timer() {
    world::ShipTick(m_model);
    m_arena->ticked(DrawnMotion::Tick::Ship);
    // Also picks up list changes that nobody announced.
    refresh();
}

void FrmMain::refresh() {
    mirrorList(m_listID, m_model.listID, m_revListID);
    mirrorList(m_listPlayerName, m_model.listPlayerName, m_revPlayerName);
    mirrorList(m_listPlayerColour, m_model.listPlayerColour, m_revPlayerColour);
    mirrorList(m_listWins, m_model.listWins, m_revWins);
    mirrorList(m_listLosses, m_model.listLosses, m_revLosses);
    // Rows came and went one column at a time; the ID column's position holds for all.
    followScroll(m_listID->verticalScrollBar()->value());
    mirrorChat();
    mirrorSend();
    mirrorDevices();
    m_arena->updateIfChanged();
}

std::array<QListWidget*, 5> FrmMain::scoreboardLists() const {
    return {m_listID, m_listPlayerName, m_listPlayerColour, m_listWins, m_listLosses};
}

void FrmMain::followScroll(int value) {
    for (QListWidget* list : scoreboardLists())
        if (list->verticalScrollBar()->value() != value)
            list->verticalScrollBar()->setValue(value);
}

void FrmMain::followSelection(int row) {
    for (QListWidget* list : scoreboardLists())
        if (list->currentRow() != row && row < list->count())
            list->setCurrentRow(row);
}

void FrmMain::mirrorList(QListWidget* widget, const world::ListBox& box,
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

void FrmMain::mirrorChat() {
    const world::TextBox& box = m_model.txtChat;
    if (box.revision == m_revChat && box.text == m_mirroredChat)
        return;
    m_revChat = box.revision;
    // A full box drops its oldest lines with every new one; the widget drops the same blocks
    // and appends, rather than laying out 30000 characters again for each line.
    const qint64 dropped = box.droppedFront - m_mirroredDropped;
    m_mirroredDropped = box.droppedFront;
    bool followed = false;
    if (dropped >= 0 && dropped <= m_mirroredChat.size()) {
        const QStringView kept = QStringView(m_mirroredChat).mid(dropped);
        if (!kept.isEmpty() && QStringView(box.text).startsWith(kept)) {
            QTextCursor cursor(m_txtChat->document());
            if (dropped > 0) {
                cursor.movePosition(QTextCursor::Start);
                cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                                    blockBreaks(QStringView(m_mirroredChat).left(dropped)));
                cursor.removeSelectedText();
            }
            if (box.text.size() > kept.size()) {
                cursor.movePosition(QTextCursor::End);
                cursor.insertText(box.text.mid(kept.size()));
            }
            followed = true;
        }
    }
    if (!followed)
        m_txtChat->setPlainText(box.text);
    m_mirroredChat = box.text;
    // The caret goes where the model put it (AddChatLine: the end), and the box follows it.
    m_txtChat->moveCursor(QTextCursor::End);
    m_txtChat->ensureCursorVisible();
}

void FrmMain::mirrorSend() {
    const world::TextBox& box = m_model.txtSend;
    if (box.revision == m_revSend && box.text == m_txtSend->text())
        return;
    m_revSend = box.revision;
    if (m_txtSend->text() != box.text)
        m_txtSend->setText(box.text);
}

void FrmMain::sendEdited(const QString& text) {
    world::TextBox& box = m_model.txtSend;
    box.text = text;
    box.selStart = m_txtSend->cursorPosition();
    box.selLength = 0;
    ++box.revision;
    m_revSend = box.revision;
}

void FrmMain::mirrorDevices() {
    const world::ComboBox& box = m_model.cmbDevices;
    if (box.revision == m_revDevices)
        return;
    m_revDevices = box.revision;
    const QSignalBlocker block(m_cmbDevices);
    m_cmbDevices->clear();
    m_cmbDevices->addItems(box.items);
    m_cmbDevices->setCurrentIndex(box.selectedIndex);
    // Until an entry is selected the box keeps showing its design text.
    if (box.selectedIndex < 0)
        m_cmbDevices->setEditText(QStringLiteral("Combo1"));
}

void FrmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first keystrokes go to the chat input.
    m_txtSend->setFocus();
}

void FrmMain::closeEvent(QCloseEvent* event) {
    if (m_closeAllowed) {
        event->accept();
        return;
    }
    event->ignore();
    emit closeRequested();
}

bool FrmMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_txtSend && event->type() == QEvent::KeyPress) {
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
