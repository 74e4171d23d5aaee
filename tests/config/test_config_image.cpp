// The 504-byte configuration memory decoded into its record and encoded back,
// without a dock.

#include "testing/ConfigPayloads.h"

#include <QTest>

using namespace cfgtest;

class ConfigImageTest : public QObject {
    Q_OBJECT

private slots:
    // Every kind of field, read from its place and in its byte order.
    void decodeFields()
    {
        const TDockConfiguration c = TDockConfiguration::Decode(CountingPayload());

        QCOMPARE(c.Long0, 0x00010203u);
        QCOMPARE(c.DockSettings, 0x04050607u);
        QCOMPARE(c.FlashVersion, std::uint16_t(0x0809));
        QCOMPARE(c.Word10, std::uint16_t(0x0A0B));
        QCOMPARE(c.Long12, 0x0C0D0E0Fu);
        QCOMPARE(c.Long16, 0x10111213u);
        QCOMPARE(c.Word20, std::uint16_t(0x1415));
        QCOMPARE(c.Word22, std::uint16_t(0x1617));
        QCOMPARE(c.Word24, std::uint16_t(0x1819));
        QCOMPARE(c.Bytes26.front(), std::uint8_t(26));
        QCOMPARE(c.Bytes26.back(), std::uint8_t(47));
        QCOMPARE(c.Mask48, std::uint16_t(7));  // p[49] = 49 is no mask width
        QCOMPARE(c.Word50, std::uint16_t(0x3233));
        QCOMPARE(c.Bytes292.front(), std::uint8_t(292 & 0xFF));
        QCOMPARE(c.Bytes292.back(), std::uint8_t(317 & 0xFF));
        QCOMPARE(c.Bytes422.front(), std::uint8_t(422 & 0xFF));
        QCOMPARE(c.Bytes422.back(), std::uint8_t(425 & 0xFF));
        QCOMPARE(c.Long426, 0xAAABACADu);
        QCOMPARE(c.Long430, 0xAEAFB0B1u);
        QCOMPARE(c.Long434, 0xB2B3B4B5u);

        // Blocks are held in reverse order: Blocks[0] is the last block (payload 232..291).
        const TConfigBlock& b = c.Blocks[0];
        QCOMPARE(b.BlockText.front(), std::uint8_t(232));
        QCOMPARE(b.BlockText.back(), std::uint8_t(247));
        QCOMPARE(b.BlockByte16, std::uint8_t(248));
        QCOMPARE(b.BlockWord17, std::uint16_t(0xF9FA));
        QCOMPARE(b.BlockByte19, std::uint8_t(251));
        QCOMPARE(b.BlockWords[0], std::uint16_t(0x0E0F));       // block bytes 38, 39
        QCOMPARE(b.BlockWords[9], std::uint16_t(0xFCFD));       // block bytes 20, 21
        QCOMPARE(b.BlockBytes40[0], std::uint8_t(281 & 0xFF));  // block byte 49
        QCOMPARE(b.BlockBytes40[9], std::uint8_t(272 & 0xFF));  // block byte 40
        QCOMPARE(b.BlockBytes50[0], std::uint8_t(291 & 0xFF));  // block byte 59
        QCOMPARE(b.BlockBytes50[9], std::uint8_t(282 & 0xFF));  // block byte 50

        QCOMPARE(c.Blocks[1].BlockText.front(), std::uint8_t(172));
        QCOMPARE(c.Blocks[2].BlockText.front(), std::uint8_t(112));
        QCOMPARE(c.Blocks[3].BlockText.front(), std::uint8_t(52));
        QCOMPARE(c.Blocks[3].BlockWord17, std::uint16_t(0x4546));
        QCOMPARE(c.Blocks[3].BlockWords[0], std::uint16_t(0x5A5B));
        QCOMPARE(c.Blocks[3].BlockBytes50[0], std::uint8_t(111));
    }

    // Every element of every block, against the block layout.
    void decodeAllBlockElements()
    {
        const QByteArray p = CountingPayload();
        const TDockConfiguration c = TDockConfiguration::Decode(p);
        for (int i = 0; i < 4; ++i) {
            const int s = 52 + (3 - i) * 60;
            const TConfigBlock& b = c.Blocks[i];
            for (int j = 0; j < 16; ++j)
                QCOMPARE(b.BlockText[j], At(p, s + j));
            for (int j = 0; j < 10; ++j) {
                QCOMPARE(b.BlockWords[j], std::uint16_t(At(p, s + 38 - 2 * j) << 8 | At(p, s + 39 - 2 * j)));
                QCOMPARE(b.BlockBytes40[j], At(p, s + 49 - j));
                QCOMPARE(b.BlockBytes50[j], At(p, s + 59 - j));
            }
        }
    }

    // The parts the host does not keep hold its own fill, whatever the dock sent.
    void decodeFills()
    {
        const TDockConfiguration c = TDockConfiguration::Decode(QByteArray(PayloadSize, '\xFF'));
        for (std::uint8_t v : c.FillE)
            QCOMPARE(v, std::uint8_t(0x65));
        for (std::uint8_t v : c.FillF)
            QCOMPARE(v, std::uint8_t(0x66));
        for (std::uint8_t v : c.FillG)
            QCOMPARE(v, std::uint8_t(0x67));
    }

    // Read and written back unchanged: the dock gets its own bytes, except the
    // mask's high byte, the fills and the tail.
    void readThenEncode()
    {
        QByteArray p = CountingPayload();
        p[48] = '\xAA';
        p[49] = 31;
        const TDockConfiguration c = TDockConfiguration::Decode(p);
        const QByteArray written = c.Encode();

        const QString mismatch = WriteBackMismatch(p, written, 31);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QCOMPARE(At(written, 48), std::uint8_t(0));
        QCOMPARE(At(written, 49), std::uint8_t(31));
        QCOMPARE(written.mid(318, 50), QByteArray(50, '\x65'));
        QCOMPARE(written.mid(368, 50), QByteArray(50, '\x66'));
        QCOMPARE(written.mid(418, 4), QByteArray(4, '\x67'));
        QCOMPARE(written.mid(438), QByteArray(66, '\x68'));
        // And the record survives its own write and read.
        QCOMPARE(TDockConfiguration::Decode(written), c);
    }

    void maskOnRead_data()
    {
        QTest::addColumn<int>("p49");
        QTest::addColumn<int>("mask");
        for (int w : {1, 3, 7, 15, 31, 63})
            QTest::addRow("%d kept", w) << w << w;
        for (int w : {0, 2, 64, 255})
            QTest::addRow("%d becomes 7", w) << w << 7;
    }

    void maskOnRead()
    {
        QFETCH(int, p49);
        QFETCH(int, mask);
        QByteArray p = CountingPayload();
        p[48] = '\x01';  // the high byte plays no part
        p[49] = static_cast<char>(p49);

        const TDockConfiguration c = TDockConfiguration::Decode(p);
        QCOMPARE(c.Mask48, std::uint16_t(mask));
        const QByteArray written = c.Encode();
        QCOMPARE(At(written, 48), std::uint8_t(0));
        QCOMPARE(At(written, 49), std::uint8_t(mask));
    }

    // A mask set in the record by the application goes through the same rule.
    void maskOnWrite_data()
    {
        QTest::addColumn<int>("record");
        QTest::addColumn<int>("p49");
        QTest::newRow("63") << 63 << 63;
        QTest::newRow("1") << 1 << 1;
        QTest::newRow("0") << 0 << 7;
        QTest::newRow("2") << 2 << 7;
        QTest::newRow("64") << 64 << 7;
        QTest::newRow("high byte set") << 0x010F << 7;
    }

    void maskOnWrite()
    {
        QFETCH(int, record);
        QFETCH(int, p49);
        TDockConfiguration c;
        c.Mask48 = static_cast<std::uint16_t>(record);
        const QByteArray written = c.Encode();
        QCOMPARE(At(written, 48), std::uint8_t(0));
        QCOMPARE(At(written, 49), std::uint8_t(p49));
    }

    void encodeZeroRecord()
    {
        QByteArray expected(PayloadSize, '\0');
        expected[49] = 7;
        expected.replace(438, 66, QByteArray(66, '\x68'));
        QCOMPARE(TDockConfiguration().Encode(), expected);
    }

    // Each block's 16-bit number sits at block bytes 17 and 18, straddling the
    // single bytes 16 and 19: both of its bytes make the way back.
    void blockWord17RoundTrip_data()
    {
        QTest::addColumn<int>("block");
        for (int b = 0; b < 4; ++b)
            QTest::addRow("payload block %d", b) << b;
    }

    void blockWord17RoundTrip()
    {
        QFETCH(int, block);
        const int at = 52 + block * 60 + 17;
        QByteArray p(PayloadSize, '\0');
        p[at - 1] = '\x11';
        p[at] = static_cast<char>(0xC1 + block);
        p[at + 1] = static_cast<char>(0x3D + block);
        p[at + 2] = '\x22';

        const TDockConfiguration c = TDockConfiguration::Decode(p);
        QCOMPARE(c.Blocks[3 - block].BlockWord17, std::uint16_t((0xC1 + block) << 8 | (0x3D + block)));
        const QByteArray written = c.Encode();
        QCOMPARE(written.mid(at - 1, 4), p.mid(at - 1, 4));
    }
};

QTEST_GUILESS_MAIN(ConfigImageTest)
#include "test_config_image.moc"
