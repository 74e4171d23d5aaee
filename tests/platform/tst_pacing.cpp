/*
 * Checks how platform::Paced scales a delay in milliseconds by the factor set with SetPacingScale:
 * fractions are rounded up, negative delays become 0 and whole results stay as they are. The scale
 * is state of the whole process, so cleanup() sets it back to 1.0 after each row, which unscaled()
 * relies on.
 */
#include "platform/Pacing.h"

#include <QtTest>

using platform::Paced;
using platform::PacingScale;
using platform::SetPacingScale;

class TestPacing : public QObject {
    Q_OBJECT

private slots:
    void cleanup();

    void unscaled_data();
    void unscaled();
    void scaled_data();
    void scaled();
    void pacedExactProductIsNotRoundedUp_data();
    void pacedExactProductIsNotRoundedUp();
};

void TestPacing::cleanup()
{
    // Every test leaves the process at the product's scale.
    SetPacingScale(1.0);
    QCOMPARE(PacingScale(), 1.0);
}

void TestPacing::unscaled_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("expected");

    QTest::newRow("0") << 0 << 0;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("250") << 250 << 250;
    QTest::newRow("5000") << 5000 << 5000;
    // A negative delay becomes 0 even at scale 1.0, where other values pass through unchanged.
    QTest::newRow("negative") << -5 << 0;
}

void TestPacing::unscaled()
{
    QFETCH(int, ms);
    QFETCH(int, expected);
    // Holds only because no earlier test leaves its own scale behind.
    QCOMPARE(PacingScale(), 1.0);
    QCOMPARE(Paced(ms), expected);
}

void TestPacing::scaled_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("expected");

    QTest::newRow("0.1 of 1000") << 0.1 << 1000 << 100;
    // 0.5 * 3 is 1.5, which becomes 2; likewise 2.5 becomes 3 in the next row.
    QTest::newRow("0.5 of 3 rounds up") << 0.5 << 3 << 2;
    QTest::newRow("0.25 of 10 rounds up") << 0.25 << 10 << 3;
    QTest::newRow("0.1 of 5 rounds up") << 0.1 << 5 << 1;
    // 0.01 * 1 rounds up to 1, so scaling down does not turn a short delay into none.
    QTest::newRow("0.01 of 1 is not 0") << 0.01 << 1 << 1;
    QTest::newRow("0.001 of 1 is not 0") << 0.001 << 1 << 1;
    QTest::newRow("0.1 of 0 stays 0") << 0.1 << 0 << 0;
    QTest::newRow("0.1 of negative is 0") << 0.1 << -100 << 0;
    QTest::newRow("2.0 of 300") << 2.0 << 300 << 600;
}

void TestPacing::scaled()
{
    QFETCH(double, scale);
    QFETCH(int, ms);
    QFETCH(int, expected);
    SetPacingScale(scale);
    QCOMPARE(PacingScale(), scale);
    QCOMPARE(Paced(ms), expected);
}

// A scaled value that is a whole number of milliseconds must come back as
// that number: rounding up is for fractions, not for the error of the
// floating point product (100 * 0.07 is 7.000000000000001 in double).
void TestPacing::pacedExactProductIsNotRoundedUp_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("expected");

    // In double all three products lie just above the whole number, so a plain ceil would give 8,
    // 22 and 351.
    QTest::newRow("0.07 of 100") << 0.07 << 100 << 7;
    QTest::newRow("0.07 of 300") << 0.07 << 300 << 21;
    QTest::newRow("0.07 of 5000") << 0.07 << 5000 << 350;
}

void TestPacing::pacedExactProductIsNotRoundedUp()
{
    QFETCH(double, scale);
    QFETCH(int, ms);
    QFETCH(int, expected);
    SetPacingScale(scale);
    QCOMPARE(Paced(ms), expected);
}

QTEST_GUILESS_MAIN(TestPacing)
#include "tst_pacing.moc"
