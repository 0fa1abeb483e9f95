// The hexadecimal mask spin box: what typing is accepted, how text and masks convert.
#include "dialogs/hex32bitspinbox.h"
#include "support/windowfixture.h"

#include <QLineEdit>

#include <climits>

namespace {

// Opens the conversions to the tests.
class SpinBoxProbe : public Hex32bitSpinBox {
  public:
    using Hex32bitSpinBox::textFromValue;
    using Hex32bitSpinBox::validate;
    using Hex32bitSpinBox::valueFromText;
};

// Googletest builds a fresh fixture for each test, so every test starts with an untouched probe
// whose prefix, base and range are still the defaults.
class Hex32bitSpinBoxTest : public WindowTest {
  protected:
    SpinBoxProbe spinBox;
};

TEST_F(Hex32bitSpinBoxTest, ValidateNormalisesWhatIsTyped) {
    struct Case {
        const char* typed;
        int pos;
        QValidator::State state;
        const char* shown;
        int shownPos;
    };
    // Each case gives the typed text and cursor, then the verdict, the rewritten text and the
    // cursor afterwards. Spaces are dropped, the 0x prefix is added and digits are upper-cased: "
    // ff " with the cursor at 4 becomes "0xFF" with the cursor at 2. Non-hex text, or a value
    // needing more than 32 bits, is Invalid and left as typed. An empty line or a bare prefix is
    // Intermediate.
    const Case cases[] = {
        {"0x1f", 4, QValidator::Acceptable, "0x1F", 4},
        {" ff ", 4, QValidator::Acceptable, "0xFF", 2},
        {"0x ab", 5, QValidator::Acceptable, "0xAB", 4},
        {"0xFFFFFFFF", 10, QValidator::Acceptable, "0xFFFFFFFF", 10},
        {"0xZZ", 4, QValidator::Invalid, "0xZZ", 4},
        {"0x100000000", 11, QValidator::Invalid, "0x100000000", 11},
        {"0x", 2, QValidator::Intermediate, "0x", 2},
        {"", 0, QValidator::Intermediate, "", 0},
        {"   ", 1, QValidator::Intermediate, "   ", 0},
    };
    for (const Case& c : cases) {
        QString input = QString::fromLatin1(c.typed);
        int pos = c.pos;
        // validate may rewrite both the text and the cursor in place, which is why each is checked
        // after the call.
        EXPECT_EQ(spinBox.validate(input, pos), c.state) << c.typed;
        EXPECT_EQ(input, QString::fromLatin1(c.shown)) << c.typed;
        EXPECT_EQ(pos, c.shownPos) << c.typed;
    }
}

TEST_F(Hex32bitSpinBoxTest, TextAndMaskConvertBothWays) {
    // The prefix is optional, and text above 0x7FFFFFFF wraps into the negative ints: FFFFFFFF
    // reads as -1 and 80000000 as INT_MIN. Unreadable or empty text gives 0.
    const std::pair<const char*, int> fromText[] = {
        {"0x1F", 31}, {"1f", 31}, {"0xFFFFFFFF", -1}, {"80000000", INT_MIN}, {"ZZ", 0}, {"", 0}};
    for (const auto& [text, value] : fromText)
        EXPECT_EQ(spinBox.valueFromText(QString::fromLatin1(text)), value) << text;

    // The value's 32 bits are written back as unsigned upper-case hex without the prefix, so -1
    // comes back as FFFFFFFF.
    const std::pair<int, const char*> toText[] = {
        {0, "0"}, {31, "1F"}, {0xABCDEF, "ABCDEF"}, {-1, "FFFFFFFF"}, {INT_MIN, "80000000"}};
    for (const auto& [value, text] : toText)
        EXPECT_EQ(spinBox.textFromValue(value), QString::fromLatin1(text)) << value;
}

// Set up as the mask dialogs do: the whole int range carries all 32 bits.
TEST_F(Hex32bitSpinBoxTest, TypedFullMaskStaysOnScreenAndIsHeldAsMinusOne) {
    spinBox.setPrefix("0x");
    spinBox.setDisplayIntegerBase(16);
    spinBox.setRange(INT_MIN, INT_MAX);
    spinBox.setValue(0x1F);
    EXPECT_EQ(spinBox.text(), "0x1F");

    // The text goes in through the spin box's own line edit, so it passes the same validation as
    // typing. interpretText then commits it to the value.
    auto* edit = spinBox.findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    edit->insert("0xffffffff");
    spinBox.interpretText();
    EXPECT_EQ(spinBox.value(), -1);
    EXPECT_EQ(spinBox.text(), "0xFFFFFFFF");

    edit->selectAll();
    edit->insert("0xZZ"); // refused: the line keeps the last good text
    spinBox.interpretText();
    // The refused text was never committed, so the value from the previous commit stays.
    EXPECT_EQ(spinBox.value(), -1);
    EXPECT_EQ(spinBox.text(), "0xFFFFFFFF");
}

} // namespace
