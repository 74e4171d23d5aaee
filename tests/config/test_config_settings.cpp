// Dock settings (bits of the configuration's settings word) and the read-only
// test flags, through the component's published properties.

#include "dock/TVeltronaKV5Dock.h"

#include <QMetaProperty>
#include <QTest>

namespace {

// One published setting and where it ends up. Index counts from the top bit of a big-endian word
// at payload bytes 4..7, so PayloadByte is 4 + Index / 8 and Mask is 0x80 >> (Index % 8).
// Gas4Enabled, index 19, gives byte 6 and 0x10.
struct Setting {
    const char* Name;
    int Index;
    int PayloadByte;
    int Mask;
};

// The table supplies the test rows and is also walked inside each row to look for cross-talk.
// Names and indices must stay unique, because a second entry with the same index would read true
// along with the first.
const Setting Settings[] = {
    {"Sol1Installed", 0, 4, 0x80},      {"Sol2Installed", 1, 4, 0x40},     {"Sol3Installed", 2, 4, 0x20},
    {"Sol4Installed", 3, 4, 0x10},      {"EthernetInstalled", 5, 4, 0x04}, {"ResumeInstrumentOFF", 6, 4, 0x02},
    {"ResumeInstrumentON", 7, 4, 0x01}, {"UseDHCP", 8, 5, 0x80},           {"WritePIN", 9, 5, 0x40},
    {"CheckPIN", 10, 5, 0x20},          {"UseCal_Interval", 11, 5, 0x10},  {"Enable_Emailing", 12, 5, 0x08},
    {"OptimizeO2Bump", 13, 5, 0x04},    {"AirInletIs0Air", 14, 5, 0x02},   {"Gas1Enabled", 16, 6, 0x80},
    {"Gas2Enabled", 17, 6, 0x40},       {"Gas3Enabled", 18, 6, 0x20},      {"Gas4Enabled", 19, 6, 0x10},
    {"AutoTimeCal1", 20, 6, 0x08},      {"AutoTimeCal2", 21, 6, 0x04},     {"AutoTimeCal3", 22, 6, 0x02},
};

// One read-only flag and its source. Bit counts from the low end of a little-endian word, so
// RecordByte is the word's first byte plus Bit / 8 and Mask is 1 << (Bit % 8). PassFailVibrator,
// bit 13, gives 256 + 1 = 257 and 0x20.
struct Flag {
    const char* Name;
    bool PassFail;  // GetTestPassFail, else GetFlagValue
    int Bit;
    int RecordByte;
    int Mask;
};

// The pass/fail word is at test record bytes 256..257, the flag word at 2..3,
// both little-endian.
const Flag Flags[] = {
    {"PassFailGlobal", true, 15, 257, 0x80},   {"PassFailAudio", true, 14, 257, 0x40},
    {"PassFailVibrator", true, 13, 257, 0x20}, {"PassFailVisual", true, 12, 257, 0x10},
    {"PassFailZero", true, 11, 257, 0x08},     {"PassFailBumpOnly", true, 10, 257, 0x04},
    {"PumpInstalled", false, 15, 3, 0x80},     {"RechargeableBattery", false, 14, 3, 0x40},
    {"VibratorInstalled", false, 13, 3, 0x20},
};

// Encodes the whole record on each call, so the result reflects the settings at that moment. The
// index is a payload offset, without the command letters.
std::uint8_t PayloadByte(const TVeltronaKV5Dock& dock, int i)
{
    return static_cast<std::uint8_t>(dock.Configuration.Encode().at(i));
}

}  // namespace

// No link is involved: each test makes its own dock and works on its public Configuration or
// TestRecord. Properties are reached by name through the meta-object, as a caller that knows only
// the names would do.
class ConfigSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void settingProperty_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("payloadByte");
        QTest::addColumn<int>("mask");
        for (const Setting& s : Settings)
            QTest::newRow(s.Name) << QByteArray(s.Name) << s.Index << s.PayloadByte << s.Mask;
    }

    // Each published setting is its own bit of the settings word, at its place
    // in the written payload.
    void settingProperty()
    {
        QFETCH(QByteArray, name);
        QFETCH(int, index);
        QFETCH(int, payloadByte);
        QFETCH(int, mask);
        TVeltronaKV5Dock dock;
        // Looked up first because a misspelled name would otherwise go partly unnoticed:
        // property() on an unknown name gives an invalid QVariant, which reads as false.
        const int prop = dock.metaObject()->indexOfProperty(name.constData());
        QVERIFY(prop >= 0);
        QVERIFY(dock.metaObject()->property(prop).isWritable());

        QCOMPARE(dock.property(name.constData()).toBool(), false);
        QVERIFY(dock.setProperty(name.constData(), true));
        // The whole word is compared, so a second bit set by mistake fails too. UseDHCP, index 8,
        // gives 1 << 23 = 0x00800000.
        QCOMPARE(dock.Configuration.DockSettings, 1u << (31 - index));
        QVERIFY(dock.GetDockSetting(index));
        QCOMPARE(dock.property(name.constData()).toBool(), true);
        // The same bit seen as it would be sent: the mask in its own byte and zero in the other
        // three bytes of the word.
        for (int i = 4; i < 8; ++i)
            QCOMPARE(PayloadByte(dock, i), std::uint8_t(i == payloadByte ? mask : 0));
        // With one bit set, the property under test must read true and all the others in the table
        // false.
        for (const Setting& other : Settings)
            QCOMPARE(dock.property(other.Name).toBool(), other.Index == index);

        // Clearing is tried from all ones, where a neighbouring bit cleared by mistake would show.
        // From zero it could not.
        dock.Configuration.DockSettings = 0xFFFFFFFFu;
        QVERIFY(dock.setProperty(name.constData(), false));
        QCOMPARE(dock.Configuration.DockSettings, ~(1u << (31 - index)));
        QCOMPARE(dock.property(name.constData()).toBool(), false);
        QVERIFY(!dock.GetDockSetting(index));
    }

    // Setting or clearing one index touches its bit only, the unnamed ones
    // (4, 15, 23..31) included.
    void setDockSettingTouchesOnlyItsBit()
    {
        // The other test goes through the named properties; this one calls SetDockSetting directly
        // for all 32 indices, so bits without a property are checked as well.
        TVeltronaKV5Dock dock;
        // A mix of set and clear bits, so both real changes and changes to the value already there
        // occur. Index 0 is already set: true leaves the word alone, false gives 0x25C3F00F. Index
        // 1 is clear: true gives 0xE5C3F00F.
        const std::uint32_t start = 0xA5C3F00Fu;
        for (int n = 0; n < 32; ++n) {
            const std::uint32_t bit = 1u << (31 - n);
            for (bool value : {true, false}) {
                // Restored before each call, so every expected value follows from the same start
                // and not from the previous step.
                dock.Configuration.DockSettings = start;
                dock.SetDockSetting(n, value);
                const std::uint32_t expected = value ? (start | bit) : (start & ~bit);
                QVERIFY2(dock.Configuration.DockSettings == expected,
                         qPrintable(QStringLiteral("index %1 value %2: %3")
                                        .arg(n)
                                        .arg(value)
                                        .arg(dock.Configuration.DockSettings, 8, 16)));
                QCOMPARE(dock.GetDockSetting(n), value);
            }
        }
    }

    void settingsChangeNothingElse()
    {
        TVeltronaKV5Dock dock;
        const TDockConfiguration before = dock.Configuration;
        dock.SetDockSetting(8, true);
        TDockConfiguration after = dock.Configuration;
        QCOMPARE(after.DockSettings, 0x00800000u);
        // With the one changed word put back to its default of 0, comparing whole records covers
        // all the other fields at once.
        after.DockSettings = 0;
        QCOMPARE(after, before);
    }

    void testFlag_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("passFail");
        QTest::addColumn<int>("bit");
        QTest::addColumn<int>("recordByte");
        QTest::addColumn<int>("mask");
        for (const Flag& f : Flags)
            QTest::newRow(f.Name) << QByteArray(f.Name) << f.PassFail << f.Bit << f.RecordByte << f.Mask;
    }

    // Drives one flag through the raw test record and checks that its property follows its own
    // bit, that the other flags stay false, and that the matching getter agrees.
    void testFlag()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, passFail);
        QFETCH(int, bit);
        QFETCH(int, recordByte);
        QFETCH(int, mask);
        TVeltronaKV5Dock dock;
        const int prop = dock.metaObject()->indexOfProperty(name.constData());
        QVERIFY(prop >= 0);
        // Unlike the settings, these properties must offer no setter, so the test has to write
        // TestRecord itself.
        QVERIFY(!dock.metaObject()->property(prop).isWritable());

        // Nothing in this system fills the test record: every flag reads false.
        for (const Flag& f : Flags)
            QCOMPARE(dock.property(f.Name).toBool(), false);

        // One bit is set in an otherwise zero record, so exactly one property may turn true,
        // including across the two words.
        dock.TestRecord[recordByte] = static_cast<std::uint8_t>(mask);
        for (const Flag& f : Flags)
            QCOMPARE(dock.property(f.Name).toBool(), QByteArray(f.Name) == name);
        QVERIFY(passFail ? dock.GetTestPassFail(bit) : dock.GetFlagValue(bit));

        // The other byte of the word leaves this flag alone.
        dock.TestRecord[recordByte] = static_cast<std::uint8_t>(~mask);
        // Now the reverse: every bit of the word is set except this flag's own. Using recordByte -
        // 1 as the low byte works because every entry in Flags lies in the high byte of its word;
        // a flag with a bit below 8 would need another offset.
        dock.TestRecord[recordByte - 1] = 0xFF;
        QCOMPARE(dock.property(name.constData()).toBool(), false);
    }

    // Both words are little-endian: bits 0..7 in the first byte.
    void testWordsAreLittleEndian_data()
    {
        QTest::addColumn<bool>("passFail");
        QTest::addColumn<int>("recordByte");
        QTest::addColumn<int>("value");
        QTest::addColumn<QList<int>>("bitsSet");
        // The expected bits are those of the byte, plus 8 for the second byte of the word: 0x81
        // gives 0 and 7, while 0x42 in the high byte gives 1 + 8 = 9 and 6 + 8 = 14.
        QTest::newRow("pass/fail low byte") << true << 256 << 0x81 << QList<int>{0, 7};
        QTest::newRow("pass/fail high byte") << true << 257 << 0x01 << QList<int>{8};
        QTest::newRow("flags low byte") << false << 2 << 0x24 << QList<int>{2, 5};
        QTest::newRow("flags high byte") << false << 3 << 0x42 << QList<int>{9, 14};
        // This row and the next fill the byte just outside each word and expect no bits, which
        // catches a getter that reads one byte too early or too late.
        QTest::newRow("byte before the flag word") << false << 1 << 0xFF << QList<int>{};
        QTest::newRow("byte after the pass/fail word") << true << 258 << 0xFF << QList<int>{};
    }

    void testWordsAreLittleEndian()
    {
        QFETCH(bool, passFail);
        QFETCH(int, recordByte);
        QFETCH(int, value);
        QFETCH(QList<int>, bitsSet);
        TVeltronaKV5Dock dock;
        dock.TestRecord[recordByte] = static_cast<std::uint8_t>(value);
        // All 16 bits are read and not just the expected ones, so a stray bit fails as surely as a
        // missing one. The message names the bit.
        for (int n = 0; n < 16; ++n) {
            const bool got = passFail ? dock.GetTestPassFail(n) : dock.GetFlagValue(n);
            QVERIFY2(got == bitsSet.contains(n), qPrintable(QStringLiteral("bit %1").arg(n)));
            // The word the other getter reads is untouched.
            QVERIFY(!(passFail ? dock.GetFlagValue(n) : dock.GetTestPassFail(n)));
        }
    }
};

// These tests need no window system, so the main without a GUI is enough.
QTEST_GUILESS_MAIN(ConfigSettingsTest)
#include "test_config_settings.moc"
