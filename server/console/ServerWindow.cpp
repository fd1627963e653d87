#include "console/ServerWindow.h"

#include "widgets/Twips.h"

#include "codec/NumberText.h"
#include "console/ConsoleText.h"
#include "transport/SessionServer.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>

namespace zanthe::console {

using widgets::sansSerifFont;
using widgets::twipsRect;
using widgets::twipsToPixels;

namespace {

// The design's default for controls that name no font of their own.
constexpr qreal kDefaultPoints = 8.25;

// A failing shutdown step must not keep the next ones, or the program's end, from happening.
template <typename Step> void passOver(Step&& step) {
    try {
        step();
    } catch (...) {
    }
}

struct ColumnDesign {
    const char* name;
    const char* heading;
    int left, width;
};

constexpr ColumnDesign kColumnDesign[5] = {
    {"idList", "ID", 120, 1215},          {"nameList", "Name", 1440, 1455},
    {"colourList", "Colour", 3000, 1215}, {"killsList", "Kills", 4320, 735},
    {"deathsList", "Deaths", 5160, 735},
};

const QStringList& columnOf(const core::Scoreboard& board, int column) {
    switch (column) {
    case 0:
        return board.ids;
    case 1:
        return board.names;
    case 2:
        return board.colours;
    case 3:
        return board.kills;
    default:
        return board.deaths;
    }
}

} // namespace

ServerWindow::ServerWindow(dialogs::Dialogs& dialogs, quint16 port, Clock clock, QWidget* parent)
    : QWidget(parent), m_dialogs(dialogs), m_port(port),
      m_clock(clock ? std::move(clock) : monotonicClock()), m_core(m_transport),
      m_gate(std::make_unique<JoinGate>(JoinGate::Options{}, m_core)) {
    buildControls();
    m_gateHousekeeping.setInterval(1000);
    connect(&m_gateHousekeeping, &QTimer::timeout, this, [this] { m_gate->housekeeping(); });

    m_uptimeTimer.setInterval(1000);
    connect(&m_uptimeTimer, &QTimer::timeout, this, &ServerWindow::showUptime);

    connect(&m_core, &core::ServerCore::rowAppended, this, &ServerWindow::insertRow);
    connect(&m_core, &core::ServerCore::rowRemoved, this, &ServerWindow::removeRow);
    connect(&m_core, &core::ServerCore::rowChanged, this, &ServerWindow::updateRow);
}

ServerWindow::~ServerWindow() {
    closeSession();
}

void ServerWindow::setJoinOptions(JoinGate::Options options) {
    if (!m_session)
        m_gate = std::make_unique<JoinGate>(std::move(options), m_core);
}

void ServerWindow::reloadBans() {
    m_core.log(QStringLiteral("re-reading the ban file"));
    m_gate->loadBans();
}

void ServerWindow::buildControls() {
    setObjectName(QStringLiteral("serverWindow"));
    setWindowTitle(QStringLiteral("Form1a"));
    const QFont defaultFont = sansSerifFont(kDefaultPoints);
    setFont(defaultFont);
    // The designed size is the drawing area, and it stays so: the controls stand where they
    // were designed, so a larger window would only add empty space and a smaller cut them off.
    setFixedSize(twipsToPixels(6030), twipsToPixels(4860));

    m_uptimeLabel = new QLabel(QStringLiteral("Uptime: 00:00:00"), this);
    m_uptimeLabel->setObjectName(QStringLiteral("uptimeLabel"));
    m_uptimeLabel->setTextFormat(Qt::PlainText);
    m_uptimeLabel->setGeometry(twipsRect(360, 240, 3615, 255));

    m_addressBox = new QPlainTextEdit(this);
    m_addressBox->setObjectName(QStringLiteral("addressBox"));
    m_addressBox->setGeometry(twipsRect(360, 720, 5295, 495));
    m_addressBox->setFont(sansSerifFont(13.5));
    m_addressBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_addressBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAddressText(QStringLiteral("IP/Hostname\r\n"));
    m_addressBox->viewport()->installEventFilter(this);

    m_playerList = new QGroupBox(QStringLiteral("Player List"), this);
    m_playerList->setObjectName(QStringLiteral("playerList"));
    m_playerList->setGeometry(twipsRect(0, 1560, 6015, 3255));
    m_playerList->setFont(sansSerifFont(9.75));

    for (int c = 0; c < 5; ++c) {
        const ColumnDesign& design = kColumnDesign[c];
        // Only the frame's caption is 9.75-point; its controls keep the window's font.
        auto* heading = new QLabel(QString::fromLatin1(design.heading), m_playerList);
        heading->setFont(defaultFont);
        heading->setTextFormat(Qt::PlainText);
        heading->move(twipsToPixels(design.left), twipsToPixels(360));
        heading->adjustSize();

        auto* list = new QListWidget(m_playerList);
        list->setObjectName(QString::fromLatin1(design.name));
        list->setFont(defaultFont);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setSortingEnabled(false);
        // One line of the same font per row: laid out from the first item alone, instead of
        // every item's text on every insertion and change, which at hundreds of rows was most
        // of the server's work.
        list->setUniformItemSizes(true);
        list->setGeometry(twipsRect(design.left, 600, design.width, 2010));
        connect(list, &QListWidget::itemSelectionChanged, this,
                [this, list] { syncSelection(list); });
        m_columns[c] = list;
    }

    // A right click selects the row under the pointer, then offers the ban; the frame has no
    // room for a second button beside the kick.
    m_banAction = new QAction(kBanActionText, this);
    m_banAction->setObjectName(QStringLiteral("banAction"));
    connect(m_banAction, &QAction::triggered, this, &ServerWindow::banSelectedPlayer);
    for (QListWidget* list : m_columns) {
        list->setContextMenuPolicy(Qt::ActionsContextMenu);
        list->addAction(m_banAction);
    }

    m_kickButton = new QPushButton(QStringLiteral("Kick Selected Player (ID)"), m_playerList);
    m_kickButton->setObjectName(QStringLiteral("kickButton"));
    m_kickButton->setFont(defaultFont);
    m_kickButton->setGeometry(twipsRect(1920, 2760, 2295, 375));
    connect(m_kickButton, &QPushButton::clicked, this, &ServerWindow::kickSelectedPlayer);
}

void ServerWindow::startUp() {
    setWindowTitle(kInitialisingCaption);
    // Placed before it is shown: the players prompt opens centred over the window, and a window
    // the window system has not placed yet would put it at the screen's corner.
    if (const QScreen* s = screen())
        move(s->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    show();
    // Drawn once before the blocking prompt.
    QCoreApplication::processEvents();
    if (!hostSession()) {
        // A window that says it runs while nothing is hosted would mislead the operator.
        showAddress();
        if (!m_closed)
            emit hostingFailed();
        return;
    }
    setWindowTitle(kRunningCaption);
    m_startTime = m_clock();
    m_uptimeTimer.start();
    showAddress();
}

void ServerWindow::showHostingError(qint32 number, const QString& description) {
    m_core.log(QStringLiteral("InitServer failed: Error #%1: %2")
                   .arg(QString::number(number), description));
    m_dialogs.messageBox(QStringLiteral("Error #%1: %2").arg(QString::number(number), description),
                         kInitServerTitle, true);
}

bool ServerWindow::hostSession() {
    // A number given on the command line answers the prompt.
    std::optional<qint32> maxPlayers = m_playersAnswer;
    while (!maxPlayers) {
        const QString answer = m_dialogs.inputBox(kClientsPrompt, kClientsTitle, kClientsDefault);
        maxPlayers = parseClientCount(answer);
        if (maxPlayers)
            break;
        showHostingError(kBadClientCountError,
                         QStringLiteral("The number of clients must be a whole number of 1 or "
                                        "more, the server included"));
        // The empty answer is a cancel (or a window closed meanwhile): nothing to host.
        if (answer.trimmed().isEmpty() || m_closed)
            return false;
    }

    m_session = std::make_unique<transport::SessionServer>(m_limits);
    transport::SessionServer* session = m_session.get();
    // Connected before hosting: the server's own player is created inside host().
    core::routeEvents(*session, m_core);
    m_gate->loadBans();
    session->setAdmissionCheck(m_gate->admissionCheck());
    m_transport.setServer(session);

    const transport::TransportError error =
        session->host(m_port, codec::kApplicationGuid, *maxPlayers, codec::kSessionName);
    if (!error.ok()) {
        showHostingError(error.number, error.description);
        m_transport.setServer(nullptr);
        m_session.reset();
        return false;
    }
    m_core.log(QStringLiteral("hosting on port %1 for at most %2 players, the server included")
                   .arg(QString::number(session->port()), QString::number(*maxPlayers)));
    if (m_gate->isPrivate())
        m_core.log(QStringLiteral("private session: a player needs the password to join"));
    m_gateHousekeeping.start();
    if (m_discoveryOn)
        m_discovery = announceSession(m_core, *session, m_gate->isPrivate());
    return true;
}

void ServerWindow::setAddressText(const QString& text) {
    m_addressBox->setPlainText(text);
}

void ServerWindow::showAddress() {
    const std::optional<QString> url =
        m_session ? m_session->localAddressUrl(0) : std::optional<QString>();
    if (!url) {
        setAddressText(kNoAddressText);
        return;
    }
    setAddressText(*url);
    const std::optional<QString> address = addressFromUrl(*url);
    if (!address) {
        setAddressText(kNoAddressText);
        return;
    }
    // Players give a port only when it is not the one their client tries by itself.
    const quint16 port = m_session->port();
    setAddressText(
        QStringLiteral("IP / ") + *address +
        (port == transport::kSessionPort ? QString() : QStringLiteral(" (port %1)").arg(port)));
}

void ServerWindow::showUptime() {
    m_uptimeLabel->setText(uptimeText((m_clock() - m_startTime) / 1000));
}

std::optional<qint32> ServerWindow::selectedPlayerId() const {
    const int row = selectedRow();
    if (!m_core.scoreboard().hasRow(row))
        return std::nullopt;
    return codec::toInt32(codec::numericValue(m_core.scoreboard().ids.at(row)));
}

void ServerWindow::kickSelectedPlayer() {
    if (const std::optional<qint32> id = selectedPlayerId())
        m_core.kick(*id);
}

void ServerWindow::banSelectedPlayer() {
    if (const std::optional<qint32> id = selectedPlayerId())
        m_gate->banPlayer(*id, std::nullopt, m_session.get());
}

void ServerWindow::closeSession() {
    m_gateHousekeeping.stop();
    if (!m_session)
        return;
    // shutdown() cancels what is outstanding, stops the events and closes, in that order; the
    // disconnect makes sure nothing more reaches the core even if a step went wrong.
    m_discovery.reset();
    passOver([this] { m_session->shutdown(); });
    passOver([this] { QObject::disconnect(m_session.get(), nullptr, &m_core, nullptr); });
    m_transport.setServer(nullptr);
    passOver([this] { m_session.reset(); });
}

void ServerWindow::closeEvent(QCloseEvent* event) {
    m_closed = true;
    closeSession();
    event->accept();
    emit programEnded();
}

bool ServerWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_addressBox->viewport() && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        showAddress();
    return QWidget::eventFilter(watched, event);
}

void ServerWindow::insertRow(int row) {
    const core::Scoreboard& board = m_core.scoreboard();
    for (int c = 0; c < 5; ++c)
        m_columns[c]->insertItem(row, columnOf(board, c).at(row));
}

void ServerWindow::removeRow(int row) {
    const int selected = selectedRow();
    for (QListWidget* list : m_columns) {
        const QSignalBlocker blocker(list);
        delete list->takeItem(row);
    }
    // The selection stays on the same player; a removed player's row leaves nothing selected,
    // so a second click on the button does not kick the next player.
    selectRow(selected == row ? -1 : selected > row ? selected - 1 : selected);
}

void ServerWindow::updateRow(int row) {
    const core::Scoreboard& board = m_core.scoreboard();
    for (int c = 0; c < 5; ++c) {
        if (QListWidgetItem* item = m_columns[c]->item(row))
            item->setText(columnOf(board, c).at(row));
    }
}

int ServerWindow::selectedRow() const {
    const QList<QListWidgetItem*> selected = m_columns[0]->selectedItems();
    return selected.isEmpty() ? -1 : m_columns[0]->row(selected.first());
}

void ServerWindow::selectRow(int row) {
    m_syncingSelection = true;
    for (QListWidget* list : m_columns) {
        const QSignalBlocker blocker(list);
        if (row < 0) {
            list->clearSelection();
            list->setCurrentRow(-1);
        } else {
            list->setCurrentRow(row);
        }
    }
    m_syncingSelection = false;
}

void ServerWindow::syncSelection(QListWidget* source) {
    if (m_syncingSelection)
        return;
    const QList<QListWidgetItem*> selected = source->selectedItems();
    selectRow(selected.isEmpty() ? -1 : source->row(selected.first()));
}

} // namespace zanthe::console
