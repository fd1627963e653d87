/*
 * Builds the colour selector and keeps its three boxes, preview and result in step. Each text
 * change goes through box_Change(), which replaces an invalid text at once, so the preview and the
 * button's handler can convert the boxes without checking again. The colour is packed with red in
 * the lowest byte, then green, then blue. Accepting stores it, hides the window and emits
 * colourAccepted; closing without that emits abandoned.
 */
#include "ui/FrmColour.h"

#include "widgets/Twips.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

namespace zanthe::session {

namespace {

// One to three decimal digits with a value of at most 255.
bool isComponentText(const QString& text) {
    if (text.isEmpty() || text.size() > 3)
        return false;
    // Only plain digits pass, since toInt() alone would also take a sign such as "-5".
    for (QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return text.toInt() <= 255;
}

int componentOf(const QLineEdit* box) {
    return box->text().toInt();
}

} // namespace

// White equals the boxes' starting 255s, which are set before textChanged is connected and so
// never reach the preview.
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
    // The outline of a one-pixel pen falls one pixel past the rectangle at the right and bottom,
    // hence the -1s.
    painter.setPen(Qt::black);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

FrmColour::FrmColour(Dialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_dialogs(dialogs) {
    setWindowTitle(QStringLiteral("Ship Colour Selector"));
    setFixedSize(twipsToPixels(4230), twipsToPixels(2670));

    const QFont large = sansSerifFont(18);
    const QFont small = sansSerifFont(8.25);

    m_label1 = new QLabel(QStringLiteral("RED GREEN BLUE"), this);
    m_label1->setGeometry(twipsRect(480, 0, 3255, 375));
    m_label1->setFont(large);

    m_txtRed = new QLineEdit(QStringLiteral("255"), this);
    m_txtRed->setGeometry(twipsRect(480, 480, 735, 375));
    m_txtGreen = new QLineEdit(QStringLiteral("255"), this);
    m_txtGreen->setGeometry(twipsRect(1320, 480, 1335, 375));
    m_txtBlue = new QLineEdit(QStringLiteral("255"), this);
    m_txtBlue->setGeometry(twipsRect(2760, 480, 855, 375));

    m_label2 = new QLabel(QStringLiteral("Preview:"), this);
    m_label2->setGeometry(twipsRect(0, 1200, 1455, 375));
    m_label2->setFont(large);

    m_shape1 = new ColourPreview(this);
    m_shape1->setGeometry(twipsRect(1680, 1080, 2415, 615));

    m_cmdOkay = new QPushButton(QStringLiteral("Okay?"), this);
    // Enter presses it wherever the focus is (keyPressEvent below for the boxes).
    m_cmdOkay->setDefault(true);
    m_cmdOkay->setGeometry(twipsRect(1080, 1920, 2055, 495));
    m_cmdOkay->setFont(small);

    for (QLineEdit* box : {m_txtRed, m_txtGreen, m_txtBlue}) {
        box->setFont(small);
        // textChanged also fires when the program sets the text, which the rule relies on.
        connect(box, &QLineEdit::textChanged, this, [this, box] { box_Change(box); });
    }
    connect(m_cmdOkay, &QPushButton::clicked, this, [this] { cmdOkay_Click(); });
}

void FrmColour::box_Change(QLineEdit* box) {
    // An emptied box fails as well, so it turns to 255 at once; so does 256.
    if (!isComponentText(box->text())) {
        // Setting the text runs this rule again, now with a valid text, and updates the preview.
        box->setText(QStringLiteral("255"));
        return;
    }
    // For 10, 20 and 30 this is 10 + 5120 + 1966080 = 1971210.
    m_shape1->setFillColour(componentOf(m_txtRed) + 256 * componentOf(m_txtGreen) +
                            65536 * componentOf(m_txtBlue));
}

void FrmColour::cmdOkay_Click() {
    const int r = componentOf(m_txtRed);
    const int g = componentOf(m_txtGreen);
    const int b = componentOf(m_txtBlue);
    if (!isBrightEnough(r, g, b)) {
        m_dialogs.messageBox(kTooDarkMessage, QString(), false);
        // Each change runs box_Change(), so the preview ends up white too.
        m_txtRed->setText(QStringLiteral("255"));
        m_txtGreen->setText(QStringLiteral("255"));
        m_txtBlue->setText(QStringLiteral("255"));
        return;
    }
    // Never 0 here, because one component is at least 75; that keeps 0 free to mean no colour yet.
    m_myColour = r + 256 * g + 65536 * b;
    // Set before the signal, so that a slot closing this window does not set off abandoned.
    m_accepted = true;
    hide();
    emit colourAccepted(m_myColour);
}

void FrmColour::keyPressEvent(QKeyEvent* event) {
    // A box passes Enter on to its window, as a dialog's default button would take it.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !event->isAutoRepeat() && isVisible()) {
        m_cmdOkay->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void FrmColour::closeEvent(QCloseEvent* event) {
    event->accept();
    if (!m_accepted)
        emit abandoned();
}

} // namespace zanthe::session
