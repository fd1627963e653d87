/*
 * Shows a dialog that asks for a host address and lists sessions found on the local network beside
 * the answer. The browser child does the searching; each time it signals a change, the list is
 * rebuilt from its current sessions. Rows carry their address as item data, and choosing one
 * copies that address into the answer field, the single place the result is read from. Nothing is
 * searched for until startSearching is called, and closing the dialog stops the browser.
 */
#include "widgets/HostPrompt.h"

#include "discovery/DiscoveryBrowser.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace zanthe::widgets {

namespace {

constexpr int kAddressRole = Qt::UserRole;
// A name is shown this far at most; it comes from the network.
constexpr qsizetype kShownNameChars = 40;

// Replaces each unprintable character with the replacement character, then shortens by length: 40
// characters pass unchanged, while 41 become the first 37 plus three dots, 40 again.
QString shownName(const QString& name) {
    QString shown;
    for (const QChar c : name)
        shown += (c.isPrint() || c == u' ') ? c : QChar(QChar::ReplacementCharacter);
    return shown.size() <= kShownNameChars
               ? shown
               : shown.left(kShownNameChars - 3) + QStringLiteral("...");
}

} // namespace

HostPrompt::HostPrompt(const QString& prompt, const QString& title, const QString& defaultAnswer,
                       QList<quint16> ports, QWidget* parent)
    : QDialog(parent), m_answer(new QLineEdit(defaultAnswer, this)),
      m_heading(new QLabel(QStringLiteral("Sessions on the local network:"), this)),
      m_sessions(new QListWidget(this)),
      m_browser(new discovery::DiscoveryBrowser(std::move(ports), this)) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    auto* question = new QLabel(prompt, this);
    question->setTextFormat(Qt::PlainText);
    layout->addWidget(question);
    layout->addWidget(m_answer);
    layout->addWidget(m_heading);
    layout->addWidget(m_sessions);
    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    layout->addWidget(buttons);
    // Enter in the answer takes it, as in the plain prompt.
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    m_answer->selectAll();
    m_answer->setFocus();

    connect(m_browser, &discovery::DiscoveryBrowser::sessionsChanged, this,
            &HostPrompt::showSessions);
    connect(m_sessions, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        m_answer->setText(item->data(kAddressRole).toString());
    });
    // Activation, such as a double click, fills in the address and also closes the prompt as
    // accepted; a single click leaves it open for editing.
    connect(m_sessions, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
        m_answer->setText(item->data(kAddressRole).toString());
        accept();
    });
    // finished is emitted for accepting and rejecting alike, so the search ends either way, even
    // if the dialog object lives on.
    connect(this, &QDialog::finished, m_browser, &discovery::DiscoveryBrowser::stop);
    showSessions();
}

HostPrompt::~HostPrompt() = default;

void HostPrompt::startSearching(int refreshMs) {
    m_browser->start(refreshMs);
}

QString HostPrompt::answer() const {
    return m_answer->text();
}

void HostPrompt::showSessions() {
    // clear() deletes the items, so the selection is remembered by address and restored on the
    // matching new row. If that session is gone, no row is selected, but the answer field keeps
    // its text.
    const QString current = m_sessions->currentItem()
                                ? m_sessions->currentItem()->data(kAddressRole).toString()
                                : QString();
    m_sessions->clear();
    for (const discovery::FoundSession& found : m_browser->sessions()) {
        // The multi-argument arg() fills all places in one pass, so a session name containing "%2"
        // is not itself substituted.
        const discovery::Announcement& a = found.announcement;
        // Plain text items: a name from the network is never markup.
        auto* item = new QListWidgetItem(
            QStringLiteral("%1    %2/%3 players    %4%5")
                .arg(shownName(a.sessionName), QString::number(a.players), QString::number(a.seats),
                     found.addressText, a.isPrivate ? QStringLiteral("    (private)") : QString()),
            m_sessions);
        item->setData(kAddressRole, found.addressText);
        if (found.addressText == current)
            m_sessions->setCurrentItem(item);
    }
    m_heading->setText(m_browser->sessions().empty()
                           ? QStringLiteral("Sessions on the local network: none answered yet")
                           : QStringLiteral("Sessions on the local network (click to pick one):"));
}

} // namespace zanthe::widgets
