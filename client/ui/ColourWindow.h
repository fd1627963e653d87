#pragma once

// The ship colour selector, the client's first window: three component boxes, a preview and
// "Okay?". A colour with no component of at least 75 is refused as too hard to see.

#include "dialogs/Dialogs.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zanthe::ui {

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

class ColourWindow : public QWidget {
    Q_OBJECT
public:
    explicit ColourWindow(dialogs::Dialogs& dialogs, QWidget* parent = nullptr);

    // 0 until a colour has been accepted.
    qint32 colour() const { return m_colour; }

    QLineEdit* redBox() const { return m_redBox; }
    QLineEdit* greenBox() const { return m_greenBox; }
    QLineEdit* blueBox() const { return m_blueBox; }
    ColourPreview* preview() const { return m_preview; }
    QPushButton* okayButton() const { return m_okayButton; }

signals:
    // The colour was accepted; the window has hidden itself and the main window comes next.
    void colourAccepted(qint32 colour);
    // The window was closed by the window system without a colour: the program ends.
    void abandoned();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void boxChanged(QLineEdit* box);
    void accept();

    dialogs::Dialogs& m_dialogs;
    QLabel* m_label1;
    QLabel* m_label2;
    QLineEdit* m_redBox;
    QLineEdit* m_greenBox;
    QLineEdit* m_blueBox;
    ColourPreview* m_preview;
    QPushButton* m_okayButton;
    qint32 m_colour = 0;
    bool m_accepted = false;
};

} // namespace zanthe::ui
