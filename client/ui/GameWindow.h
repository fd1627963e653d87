#pragma once

// The client's main window: the arena (the whole drawing area, painted from the model) with the
// chat box, chat input, sound device list and scoreboard on top of its lower panel, and the
// four timers. The world ticks run here; everything else (start-up, session, exit) belongs to
// the owner, who listens to the signals below.

#include "ui/ChatText.h"
#include "widgets/Twips.h"
#include "world/ClientModel.h"

#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;

namespace zanthe::ui {

class ArenaView;

// Twips per logical pixel at 100 % scale (96 dpi); Qt's device-pixel ratio does the rest.
inline constexpr int kTwipsPerPixel = zanthe::widgets::kTwipsPerPixel;

class GameWindow : public QWidget {
    Q_OBJECT

public:
    // Size of the drawing area in twips.
    static constexpr int kWidthTwips = 12210;
    static constexpr int kHeightTwips = 9855;
    static inline const QString kDesignCaption = QStringLiteral("Zanthe MultiPlayer V1.0");

    // Window with a model of its own.
    explicit GameWindow(QWidget* parent = nullptr);
    // Window over the caller's model, which must outlive it.
    explicit GameWindow(world::ClientModel& model, QWidget* parent = nullptr);
    ~GameWindow() override;

    world::ClientModel& model() { return m_model; }
    const world::ClientModel& model() const { return m_model; }
    // The chat box's text; the model's chat lines go here while the window exists.
    ChatText& chatText() { return m_chatText; }
    const ChatText& chatText() const { return m_chatText; }
    // The chat input's text; the input line mirrors it.
    world::TextBox& chatInputText() { return m_chatInputText; }
    const world::TextBox& chatInputText() const { return m_chatInputText; }

    // Where the shot tick reports hits; nullptr (the default) drops the reports.
    void setKillReporter(world::KillReporter* reporter) { m_killReporter = reporter; }

    // The timers. The shot, ship and snapshot timers run from construction; the exit timer (1 ms)
    // does not. Interval and start/stop are the owner's to change.
    QTimer& shotTimer() { return m_shotTimer; }
    QTimer& shipTimer() { return m_shipTimer; }
    QTimer& snapshotTimer() { return m_snapshotTimer; }
    QTimer& exitTimer() { return m_exitTimer; }

    // Window position and size in twips (position of the frame on the screen).
    int leftTwips() const;
    int topTwips() const;
    void setLeftTwips(int left);
    void setTopTwips(int top);
    int widthTwips() const;
    int screenWidthTwips() const;

    // Close requests are turned into closeRequested() and refused until this is set; then
    // close() really closes the window.
    void setCloseAllowed(bool allowed) { m_closeAllowed = allowed; }
    bool closeAllowed() const { return m_closeAllowed; }

    // The widgets, for tests and for the owner's own wiring.
    ArenaView* arena() const { return m_arena; }
    QPlainTextEdit* chatBox() const { return m_chatBox; }
    QLineEdit* chatInput() const { return m_chatInput; }
    QComboBox* deviceList() const { return m_deviceList; }
    QListWidget* idList() const { return m_idList; }
    QListWidget* nameList() const { return m_nameList; }
    QListWidget* colourList() const { return m_colourList; }
    QListWidget* killsList() const { return m_killsList; }
    QListWidget* deathsList() const { return m_deathsList; }
    // Label1 .. Label6 by number; nullptr for any other.
    QLabel* label(int number) const;

public slots:
    // Mirrors the model's lists and text boxes into the widgets where their
    // revision moved, and repaints the arena if the scene changed.
    void refresh();
    // Fills the sound device list with the platform's descriptions, in its order; the first is
    // selected. An empty list shows the box's design text.
    void showSoundDevices(const QStringList& descriptions);

    // The two world ticks; the timers call them, tests may too.
    void moveShots();
    void moveShips();

signals:
    // The user (or the system) asked to close the window; it stays open unless closeAllowed().
    void closeRequested();
    // A key went down in the chat input (13 = Enter), before the text box handles it. The receiver
    // may change chatInputText() and call refresh().
    void sendKeyDown(int keyCode);
    // Ticks of the two timers whose handlers belong to the owner.
    void snapshotDue();
    void exitTick();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void mirrorList(QListWidget* widget, const world::ListBox& box, quint64& mirroredRevision);
    std::array<QListWidget*, 5> scoreboardLists() const;
    void followScroll(int value);
    void followSelection(int row);
    void mirrorChat();
    void mirrorSend();
    void sendEdited(const QString& text);

    std::unique_ptr<world::ClientModel> m_ownModel;
    world::ClientModel& m_model;
    ChatText m_chatText;
    world::TextBox m_chatInputText;
    world::KillReporter* m_killReporter = nullptr;
    bool m_closeAllowed = false;

    QTimer m_shotTimer, m_shipTimer, m_snapshotTimer, m_exitTimer;

    ArenaView* m_arena = nullptr;
    QPlainTextEdit* m_chatBox = nullptr;
    QLineEdit* m_chatInput = nullptr;
    QComboBox* m_deviceList = nullptr;
    QListWidget* m_idList = nullptr;
    QListWidget* m_nameList = nullptr;
    QListWidget* m_colourList = nullptr;
    QListWidget* m_killsList = nullptr;
    QListWidget* m_deathsList = nullptr;
    QLabel* m_labels[6] = {};

    // Revisions last copied into the widgets; ~0 forces the first copy.
    quint64 m_revListID = ~0ull, m_revPlayerName = ~0ull, m_revPlayerColour = ~0ull,
            m_revWins = ~0ull, m_revLosses = ~0ull, m_revChat = ~0ull, m_revSend = ~0ull;
    QString m_mirroredChat;
    qint64 m_mirroredDropped = 0;
};

} // namespace zanthe::ui
