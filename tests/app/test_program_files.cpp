// The files that come with the program: the window icon built in as a
// resource, and the desktop entry that starts the program.

#include <QFile>
#include <QImage>
#include <QMap>
#include <QTest>

// Runs two independent checks with no display: one decodes the icon and probes its size and two
// pixels, the other parses the desktop entry into a key map and compares the values with those
// expected, some of them set by the build.
class ProgramFilesTest : public QObject {
    Q_OBJECT

private slots:
    void iconResource()
    {
        // A missing or undecodable resource yields a null image rather than an error.
        const QImage Icon(QStringLiteral(":/icons/kv5flashupload.png"));
        QVERIFY(!Icon.isNull());
        QCOMPARE(Icon.size(), QSize(256, 256));
        QVERIFY(Icon.hasAlphaChannel());
        QCOMPARE(qAlpha(Icon.pixel(0, 0)), 0);        // rounded corner: transparent
        QCOMPARE(qAlpha(Icon.pixel(128, 128)), 255);  // the drawing itself
    }

    void desktopEntry()
    {
        QFile File(QStringLiteral(KV5_DESKTOP_FILE));
        QVERIFY(File.open(QIODevice::ReadOnly | QIODevice::Text));
        // A final newline leaves an empty last element, which the loop skips.
        const QList<QByteArray> Lines = File.readAll().split('\n');
        QCOMPARE(Lines.first(), QByteArray("[Desktop Entry]"));
        QMap<QByteArray, QByteArray> Keys;
        for (const QByteArray& Line : Lines) {
            if (Line.isEmpty() || Line.startsWith('#') || Line.startsWith('['))
                continue;
            const qsizetype Equals = Line.indexOf('=');
            // Fails on -1 (no '=') and on 0 (empty key).
            QVERIFY2(Equals > 0, Line.constData());
            // Checked before inserting, since QMap would silently overwrite the earlier value.
            QVERIFY2(!Keys.contains(Line.left(Equals)), Line.constData());
            // Splits at the first '=' only: "A=b=c" gives "A" and "b=c".
            Keys.insert(Line.left(Equals), Line.mid(Equals + 1));
        }
        // An absent key reads as empty, so it fails here too.
        QCOMPARE(Keys.value("Type"), QByteArray("Application"));
        QCOMPARE(Keys.value("Name"), QByteArray("KV5 Flash Upload Utility"));
        QCOMPARE(Keys.value("Exec"), QByteArray(KV5_PROGRAM_FILE));
        QCOMPARE(Keys.value("TryExec"), QByteArray(KV5_PROGRAM_FILE));
        QCOMPARE(Keys.value("Icon"), QByteArray("kv5flashupload"));
        QCOMPARE(Keys.value("Terminal"), QByteArray("false"));
        QVERIFY(Keys.value("Categories").endsWith(';'));
        QVERIFY(Keys.value("Keywords").endsWith(';'));
        QVERIFY(!Keys.value("Comment").isEmpty());
    }
};

QTEST_GUILESS_MAIN(ProgramFilesTest)
#include "test_program_files.moc"
