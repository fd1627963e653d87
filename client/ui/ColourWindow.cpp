/*
 * Lets the player enter a ship colour as three components and see it in a preview before accepting
 * it. Each edit goes through boxChanged, which keeps the boxes valid and updates the preview;
 * accept() relies on that and does not check the texts again. Accepting stores the packed colour,
 * hides the window and emits colourAccepted, while closing without having accepted emits
 * abandoned. A packed colour has red in the low byte, then green, then blue.
 */
#include "ui/ColourWindow.h"

#include "widgets/Twips.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

namespace zanthe::ui {

using widgets::packedToQColor;
using widgets::sansSerifFont;
using widgets::twipsRect;
using widgets::twipsToPixels;

namespace {

// One to three decimal digits with a value of at most 255.
bool isComponentText(const QString& text) {
    // The length test comes first so that toInt sees at most 999; "256" then fails on its value.
    if (text.isEmpty() || text.size() > 3)
        return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return text.toInt() <= 255;
}

int componentOf(const QLineEdit* box) {
    return box->text().toInt();
}

} // namespace

// Starts white, the same colour as the 255 texts that the boxes are given before their signals are
// connected.
ColourPreview::ColourPreview(QWidget* parent) : QWidget(parent), m_fill(0xffffff) {}

void ColourPreview::setFillColour(qint32 colour) {
    if (colour == m_fill)
        return;
    m_fill = colour;
    update();
}

void ColourPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), packedToQColor(m_fill));
    painter.setPen(Qt::black);
    // A one pixel outline reaches one pixel beyond the rectangle's width and height, so without
    // the shrink the right and bottom edges would be cut off.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

ColourWindow::ColourWindow(dialogs::Dialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_dialogs(dialogs) {
    setWindowTitle(QStringLiteral("Ship Colour Selector"));
    setFixedSize(twipsToPixels(4230), twipsToPixels(2670));

    const QFont large = sansSerifFont(18);
    const QFont small = sansSerifFont(8.25);

    m_label1 = new QLabel(QStringLiteral("RED GREEN BLUE"), this);
    m_label1->setGeometry(twipsRect(480, 0, 3255, 375));
    m_label1->setFont(large);

    m_redBox = new QLineEdit(QStringLiteral("255"), this);
    m_redBox->setGeometry(twipsRect(480, 480, 735, 375));
    m_greenBox = new QLineEdit(QStringLiteral("255"), this);
    m_greenBox->setGeometry(twipsRect(1320, 480, 1335, 375));
    m_blueBox = new QLineEdit(QStringLiteral("255"), this);
    m_blueBox->setGeometry(twipsRect(2760, 480, 855, 375));

    m_label2 = new QLabel(QStringLiteral("Preview:"), this);
    m_label2->setGeometry(twipsRect(0, 1200, 1455, 375));
    m_label2->setFont(large);

    m_preview = new ColourPreview(this);
    m_preview->setGeometry(twipsRect(1680, 1080, 2415, 615));

    m_okayButton = new QPushButton(QStringLiteral("Okay?"), this);
    // Enter presses it wherever the focus is (keyPressEvent below for the boxes).
    m_okayButton->setDefault(true);
    m_okayButton->setGeometry(twipsRect(1080, 1920, 2055, 495));
    m_okayButton->setFont(small);

    for (QLineEdit* box : {m_redBox, m_greenBox, m_blueBox}) {
        box->setFont(small);
        // textChanged also fires when the program sets the text, which the rule relies on.
        connect(box, &QLineEdit::textChanged, this, [this, box] { boxChanged(box); });
    }
    connect(m_okayButton, &QPushButton::clicked, this, [this] { accept(); });
}

void ColourWindow::boxChanged(QLineEdit* box) {
    // Emptying a box, or typing a 6 after 25, brings 255 back at once.
    if (!isComponentText(box->text())) {
        // Setting the text runs this rule again, now with a valid text, and updates the preview.
        box->setText(QStringLiteral("255"));
        return;
    }
    // For 255, 128, 0 the sum is 255 + 32768 + 0 = 33023.
    m_preview->setFillColour(componentOf(m_redBox) + 256 * componentOf(m_greenBox) +
                             65536 * componentOf(m_blueBox));
}

void ColourWindow::accept() {
    const int r = componentOf(m_redBox);
    const int g = componentOf(m_greenBox);
    const int b = componentOf(m_blueBox);
    if (!isBrightEnough(r, g, b)) {
        m_dialogs.messageBox(kTooDarkMessage, QString(), false);
        // Each box whose text changes here runs boxChanged, so the preview ends up white again.
        m_redBox->setText(QStringLiteral("255"));
        m_greenBox->setText(QStringLiteral("255"));
        m_blueBox->setText(QStringLiteral("255"));
        return;
    }
    m_colour = r + 256 * g + 65536 * b;
    // Set before hide() and the signal, so a close that follows from either does not emit
    // abandoned.
    m_accepted = true;
    hide();
    emit colourAccepted(m_colour);
}

void ColourWindow::keyPressEvent(QKeyEvent* event) {
    // A box passes Enter on to its window, as a dialog's default button would take it.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !event->isAutoRepeat() && isVisible()) {
        // A held Enter presses the button once only, and Enter does nothing here after accept()
        // has hidden the window.
        m_okayButton->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ColourWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (!m_accepted)
        emit abandoned();
}

} // namespace zanthe::ui
