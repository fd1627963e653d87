// The ship colour selector through its real widgets.

#include "ui/ColourWindow.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <functional>

namespace zanthe::session {
namespace {

using namespace zanthe::ui;

// The order of the members matters: the form refers to dialogs and the spy to the form, so they
// are built in this order and destroyed in reverse.
class ColourSelectorTest : public ::testing::Test {
protected:
    dialogs::ScriptedDialogs dialogs;
    ColourWindow form{dialogs};
    QSignalSpy accepted{&form, &ColourWindow::colourAccepted};

    void SetUp() override {
        form.show();
        // A fatal failure in SetUp() keeps the test body from running, so the tests can rely on a
        // window that is on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    // setText() signals the change just as typing does, so the boxes are checked and the preview
    // is repainted after each of the three calls, before Okay is pressed.
    void choose(const char* r, const char* g, const char* b) {
        form.redBox()->setText(r);
        form.greenBox()->setText(g);
        form.blueBox()->setText(b);
    }
    void clickOkay() { QTest::mouseClick(form.okayButton(), Qt::LeftButton); }
};

TEST_F(ColourSelectorTest, StartsWhiteWithoutCloseOrSizeButtons) {
    EXPECT_EQ(form.windowTitle(), "Ship Colour Selector");
    EXPECT_EQ(form.size(), QSize(282, 178)); // 4230 x 2670 twips
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinMaxButtonsHint);
    EXPECT_FALSE(flags & Qt::WindowSystemMenuHint);
    for (QLineEdit* box : {form.redBox(), form.greenBox(), form.blueBox()})
        EXPECT_EQ(box->text(), "255");
    // White is 255 + 256 * 255 + 65536 * 255, with red in the lowest byte.
    EXPECT_EQ(form.preview()->fillColour(), 16777215);
    EXPECT_EQ(form.okayButton()->text(), "Okay?");
    EXPECT_EQ(form.okayButton()->geometry(), QRect(72, 128, 137, 33));
    // The preview is already white, yet colour() stays 0 until a colour is accepted.
    EXPECT_EQ(form.colour(), 0);
}

TEST_F(ColourSelectorTest, BoxesAcceptOneToThreeDigitsUpTo255AndOtherwiseBecome255) {
    struct Case {
        const char* text;
        const char* shown;
        int value;
    };
    // Leading zeros stay in the box as typed while the value is the plain number: "007" counts as
    // 7. A sign, a blank, a letter, a fourth digit or a number above 255 turns the box into "255".
    const std::vector<Case> cases{
        {"", "255", 255},    {"0", "0", 0},       {"00", "00", 0},      {"007", "007", 7},
        {"255", "255", 255}, {"256", "255", 255}, {"1234", "255", 255}, {"-1", "255", 255},
        {"a", "255", 255},   {" 5", "255", 255},  {"12", "12", 12},     {"5 ", "255", 255},
    };
    for (QLineEdit* box : {form.redBox(), form.greenBox(), form.blueBox()}) {
        // Red sits in bits 0 to 7, green in 8 to 15 and blue in 16 to 23.
        const int shift = box == form.redBox() ? 0 : box == form.greenBox() ? 8 : 16;
        for (const Case& c : cases) {
            box->setText("255");
            box->setText(c.text);
            EXPECT_EQ(box->text(), c.shown) << '"' << c.text << '"';
            // The other two boxes hold 255, so the expected colour is white with one byte
            // replaced. The shift binds tighter than the |, so the value is moved into place
            // first: green 7 gives 0xff00ff | 0x000700 = 0xff07ff.
            EXPECT_EQ(form.preview()->fillColour(),
                      (16777215 & ~(0xff << shift)) | c.value << shift)
                << '"' << c.text << '"';
        }
        // The next box's expectation counts on this one being back at 255.
        box->setText("255");
    }
}

TEST_F(ColourSelectorTest, TypingFollowsTheSameRule) {
    QLineEdit* red = form.redBox();
    red->setFocus();
    // Puts the cursor behind the last digit without selecting anything, so Backspace removes one
    // digit at a time: 255, 25, 2, then empty.
    red->end(false);
    QTest::keyClick(red, Qt::Key_Backspace);
    EXPECT_EQ(red->text(), "25");
    QTest::keyClick(red, Qt::Key_Backspace);
    QTest::keyClick(red, Qt::Key_Backspace);
    EXPECT_EQ(red->text(), "255"); // emptied, so back to 255 at once
    red->setText("12");
    red->end(false);
    QTest::keyClicks(red, "3");
    EXPECT_EQ(red->text(), "123");
    EXPECT_EQ(form.preview()->fillColour(), 123 + 256 * 255 + 65536 * 255);
    // "1234" has four digits, so the whole box falls back to 255; the extra digit is not just
    // dropped.
    QTest::keyClicks(red, "4");
    EXPECT_EQ(red->text(), "255");
    red->setText("9");
    QTest::keyClicks(red, "x");
    EXPECT_EQ(red->text(), "255");
}

TEST_F(ColourSelectorTest, TooDarkIsRefusedWithTheMessageAndTheBoxesReturnTo255) {
    // 74 is the highest value that is still too dark, and all three boxes must be below 75 for the
    // refusal.
    choose("74", "74", "74");
    // The dark colour is previewed like any other; the limit is checked when Okay is pressed.
    EXPECT_EQ(form.preview()->fillColour(), 74 + 256 * 74 + 65536 * 74);
    clickOkay();
    ASSERT_EQ(dialogs.boxes.size(), 1u);
    EXPECT_EQ(dialogs.boxes[0].text,
              "I think the colour you have selected is too dark. This could mean that it will be "
              "too hard for you and the other players to see you! This is unfair, so please "
              "select a different colour (One of RGB values must be at least 75)");
    EXPECT_EQ(dialogs.boxes[0].title, ""); // the program's title
    EXPECT_FALSE(dialogs.boxes[0].critical);
    for (QLineEdit* box : {form.redBox(), form.greenBox(), form.blueBox()})
        EXPECT_EQ(box->text(), "255");
    EXPECT_EQ(form.preview()->fillColour(), 16777215);
    // A refusal sends no signal, leaves colour() at 0 and keeps the window open for another try.
    EXPECT_EQ(accepted.count(), 0);
    EXPECT_EQ(form.colour(), 0);
    EXPECT_TRUE(form.isVisible());
}

TEST_F(ColourSelectorTest, EnterPressesOkayWhereverTheFocusIs) {
    const std::vector<std::pair<const char*, std::function<QWidget*(ColourWindow&)>>> targets = {
        {"a box", [](ColourWindow& f) -> QWidget* { return f.greenBox(); }},
        {"the button", [](ColourWindow& f) -> QWidget* { return f.okayButton(); }},
        {"the window", [](ColourWindow& f) -> QWidget* { return &f; }},
    };
    // An accepted colour closes the selector, so each target gets a window, a spy and scripted
    // dialogs of its own.
    for (const auto& [name, target] : targets) {
        SCOPED_TRACE(name);
        dialogs::ScriptedDialogs boxes;
        ColourWindow selector(boxes);
        QSignalSpy spy(&selector, &ColourWindow::colourAccepted);
        selector.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&selector));
        // Being the default button is what lets Enter reach Okay from a text box or from the
        // window itself.
        EXPECT_TRUE(selector.okayButton()->isDefault());
        selector.redBox()->setText("75");
        QTest::keyClick(target(selector), Qt::Key_Return);
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), 75 + 255 * 256 + 255 * 65536);
    }
}

TEST_F(ColourSelectorTest, AcceptedColourIsPackedAndClosesTheSelector) {
    struct Case {
        const char *r, *g, *b;
        qint32 colour;
    };
    // One component of 75 is enough, whichever it is. "075" passes as 75, so green alone gives 75
    // * 256 = 19200.
    const std::vector<Case> cases{
        {"0", "0", "75", 75 * 65536},
        {"75", "0", "0", 75},
        {"255", "255", "255", 16777215},
        {"0", "075", "0", 75 * 256},
    };
    for (const Case& c : cases) {
        dialogs::ScriptedDialogs boxes;
        ColourWindow selector(boxes);
        QSignalSpy spy(&selector, &ColourWindow::colourAccepted);
        selector.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&selector));
        selector.redBox()->setText(c.r);
        selector.greenBox()->setText(c.g);
        selector.blueBox()->setText(c.b);
        QTest::mouseClick(selector.okayButton(), Qt::LeftButton);
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(selector.colour(), c.colour);
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), c.colour);
        EXPECT_FALSE(selector.isVisible());
    }
}

} // namespace
} // namespace zanthe::session
