#pragma once

// The ship colour selector, the client's first window: three component boxes, a preview and
// "Okay?". A colour with no component of at least 75 is refused as too hard to see.

#include "dialogs/Dialogs.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zanthe::session {

inline const QString kTooDarkMessage = QStringLiteral(
    "I think the colour you have selected is too dark. This could mean that it will be too hard "
    "for you and the other players to see you! This is unfair, so please select a different "
    "colour (One of RGB values must be at least 75)");
inline constexpr int kMinBrightComponent = 75;

// The selector's rule: at least one component must reach kMinBrightComponent.
inline bool isBrightEnough(int red, int green, int blue) {
    return red >= kMinBrightComponent || green >= kMinBrightComponent ||
           blue >= kMinBrightComponent;
}

// The solid rectangle that shows the colour being chosen.
class ColourPreview : public QWidget {
    Q_OBJECT
public:
    explicit ColourPreview(QWidget* parent = nullptr);
    void setFillColour(qint32 colour);
    qint32 fillColour() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint32 m_fill;
};

class FrmColour : public QWidget {
    Q_OBJECT
public:
    explicit FrmColour(Dialogs& dialogs, QWidget* parent = nullptr);

    // 0 until a colour has been accepted.
    qint32 MyColour() const { return m_myColour; }

    QLineEdit* txtRed() const { return m_txtRed; }
    QLineEdit* txtGreen() const { return m_txtGreen; }
    QLineEdit* txtBlue() const { return m_txtBlue; }
    ColourPreview* Shape1() const { return m_shape1; }
    QPushButton* cmdOkay() const { return m_cmdOkay; }

signals:
    // The colour was accepted; the window has hidden itself and the main window comes next.
    void colourAccepted(qint32 colour);
    // The window was closed by the window system without a colour: the program ends.
    void abandoned();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void box_Change(QLineEdit* box);
    void cmdOkay_Click();

    Dialogs& m_dialogs;
    QLabel* m_label1;
    QLabel* m_label2;
    QLineEdit* m_txtRed;
    QLineEdit* m_txtGreen;
    QLineEdit* m_txtBlue;
    ColourPreview* m_shape1;
    QPushButton* m_cmdOkay;
    qint32 m_myColour = 0;
    bool m_accepted = false;
};

} // namespace zanthe::session
