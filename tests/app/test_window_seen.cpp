// The real window, seen: the program runs on an X server of its own (Xvfb),
// describes its shown window (the hidden --dump-geometry option) and is
// photographed (ImageMagick's import). The description is checked against the
// window's design table, and the photograph for what must be seen where: the
// controls drawn at their places, the green status text, the gauge, and
// nothing of the log or the service buttons below the client area.
//
// The screenshot and the description stay in the build folder:
// tests/app/window-seen/KV5FlashUpload.png and .json.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace {

struct Row {
    const char* Name;
    const char* Class;
    const char* Parent;
    int Left, Top, Width, Height;
    const char* Text;  // nullptr: not checked
    bool Enabled;
    bool AutoWidth;  // a label: as wide as its text needs, at least the designed width
};

const char* const Form = "KV5FlashUtilForm";

// The window's design: positions within the parent, sizes, texts, enabling.
const Row Design[] = {
    {"cboUSBList", "QComboBox", Form, 16, 8, 457, 21, nullptr, true, false},
    {"cmdUploadFlash", "QPushButton", Form, 368, 176, 105, 33, "Upload Flash", false, false},
    {"chkEnableDock", "QCheckBox", Form, 368, 96, 105, 17, "Enable Dock", true, false},
    {"gbFlashInfo", "QGroupBox", Form, 16, 120, 217, 57, "Flash File Information", true, false},
    {"cmdUpdateDevices", "QPushButton", Form, 256, 176, 105, 33, "Update Device List", true, false},
    {"cmdGetFlashInfo", "QPushButton", Form, 256, 128, 105, 33, "Dock Flash Info", false, false},
    {"chkUseEthernet", "QCheckBox", Form, 368, 72, 105, 17, "Use Ethernet", true, false},
    {"edtIPAddress", "QLineEdit", Form, 16, 80, 97, 21, "192.168.10.100", true, false},
    {"cboDockList", "QComboBox", Form, 128, 80, 217, 21, nullptr, true, false},
    {"cmdClearEeprom", "QPushButton", Form, 367, 128, 105, 33, "Clear EEProm", false, false},
    {"Memo1", "QPlainTextEdit", Form, 88, 248, 297, 217, "Memo1", true, false},
    {"Button1", "QPushButton", Form, 16, 288, 65, 25, "Set Time", true, false},
    {"Button2", "QPushButton", Form, 16, 328, 65, 25, "Test E-Mail", true, false},
    {"gauFlashProgress", "QProgressBar", Form, 16, 40, 457, 17, "0%", true, false},
    {"lblDockStatus", "QLabel", Form, 16, 184, 62, 24, "Waiting", true, true},
    {"lblIPAddress", "QLabel", Form, 16, 64, 51, 13, "IP Address", true, true},
    {"lblEthernetDocks", "QLabel", Form, 128, 64, 141, 13, "Ethernet Availiable Docks List", true, true},
    {"lblFlashVer", "QLabel", "gbFlashInfo", 8, 20, 35, 13, "Version", true, true},
    {"lblFlashDate", "QLabel", "gbFlashInfo", 8, 36, 23, 13, "Date", true, true},
};

// The first thirteen take the focus in this order.
const QStringList TabOrder{"cboUSBList",      "cmdUploadFlash", "chkEnableDock", "gbFlashInfo", "cmdUpdateDevices",
                           "cmdGetFlashInfo", "chkUseEthernet", "edtIPAddress",  "cboDockList", "cmdClearEeprom",
                           "Memo1",           "Button1",        "Button2"};

QRect RectOf(const QJsonValue& Value)
{
    const QJsonArray A = Value.toArray();
    return QRect(A[0].toInt(), A[1].toInt(), A[2].toInt(), A[3].toInt());
}

// Pixels of Area (clipped to the image) that differ from Color.
int PixelsOtherThan(const QImage& Image, const QRect& Area, QRgb Color)
{
    int Count = 0;
    const QRect R = Area.intersected(Image.rect());
    for (int Y = R.top(); Y <= R.bottom(); ++Y)
        for (int X = R.left(); X <= R.right(); ++X)
            Count += (Image.pixel(X, Y) & 0xFFFFFF) != (Color & 0xFFFFFF) ? 1 : 0;
    return Count;
}

int GreenPixels(const QImage& Image, const QRect& Area)
{
    int Count = 0;
    const QRect R = Area.intersected(Image.rect());
    for (int Y = R.top(); Y <= R.bottom(); ++Y)
        for (int X = R.left(); X <= R.right(); ++X) {
            const QColor C(Image.pixel(X, Y));
            Count += C.green() > C.red() + 40 && C.green() > C.blue() + 40 ? 1 : 0;
        }
    return Count;
}

}  // namespace

class WindowSeenTest : public QObject {
    Q_OBJECT

private slots:
    // --help needs no display; an unknown option is refused with exit code 2.
    void helpAndUnknownOptions()
    {
        QProcess Help;
        QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
        Env.remove(QStringLiteral("DISPLAY"));
        Env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        Help.setProcessEnvironment(Env);
        Help.start(QStringLiteral(KV5_PROGRAM_PATH), {QStringLiteral("--help")});
        QVERIFY(Help.waitForFinished(30000));
        QCOMPARE(Help.exitStatus(), QProcess::NormalExit);
        QCOMPARE(Help.exitCode(), 0);
        QVERIFY(Help.readAllStandardOutput().startsWith("Usage: KV5FlashUpload"));

        QProcess Unknown;
        Unknown.start(QStringLiteral(KV5_PROGRAM_PATH), {QStringLiteral("--no-such-option")});
        QVERIFY(Unknown.waitForFinished(30000));
        QCOMPARE(Unknown.exitCode(), 2);
        QVERIFY(Unknown.readAllStandardError().contains("Unknown option 'no-such-option'"));
    }

    void windowAsShown()
    {
        const QString XvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
        const QString Xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString Import = QStandardPaths::findExecutable(QStringLiteral("import"));
        if (XvfbRun.isEmpty() || Xvfb.isEmpty())
            QSKIP("Xvfb (xvfb-run) is not installed: the window is not checked on an X server "
                  "(scripts/install-deps.sh installs it)");
        if (Import.isEmpty())
            QSKIP("ImageMagick's import is not installed: no screenshot can be taken "
                  "(scripts/install-deps.sh installs it)");

        const QString Program = QStringLiteral(KV5_PROGRAM_PATH);
        QVERIFY2(QFile::exists(Program), qPrintable(Program));
        const QDir Out(QStringLiteral(KV5_SEEN_DIR));
        QVERIFY(Out.mkpath(QStringLiteral(".")));
        const QString Json = Out.filePath(QStringLiteral("KV5FlashUpload.json"));
        const QString Shot = Out.filePath(QStringLiteral("KV5FlashUpload.png"));
        QFile::remove(Json);
        QFile::remove(Shot);

        // On the X server: start the program, wait for its description of the
        // shown window, photograph the screen, end the program.
        const QString Script = QStringLiteral(R"(
unset QT_QPA_PLATFORM
"$1" --dump-geometry "$2" &
pid=$!
i=0
while [ ! -s "$2" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
sleep 0.5
import -window root "$3"
status=$?
kill $pid
wait $pid
exit $status
)");
        QProcess Run;
        Run.setProcessChannelMode(QProcess::MergedChannels);
        Run.start(XvfbRun,
                  {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 800x600x24"),
                   QStringLiteral("/bin/sh"), QStringLiteral("-c"), Script, QStringLiteral("sh"), Program, Json, Shot});
        QVERIFY(Run.waitForStarted());
        QVERIFY2(Run.waitForFinished(90000), "the program under Xvfb did not finish");
        const QByteArray Output = Run.readAll();
        QVERIFY2(QFile::exists(Json), Output.constData());
        QVERIFY2(QFile::exists(Shot), Output.constData());
        qInfo("screenshot: %s", qPrintable(Shot));

        QFile JsonFile(Json);
        QVERIFY(JsonFile.open(QIODevice::ReadOnly));
        const QJsonObject Window = QJsonDocument::fromJson(JsonFile.readAll()).object();
        QVERIFY(!Window.isEmpty());

        // The window: caption, fixed client size, no minimise or maximise button, its font.
        QCOMPARE(Window[QStringLiteral("title")].toString(), QStringLiteral("KV5 Flash Utility v7.11"));
        const QRect Client = RectOf(Window[QStringLiteral("geometry")]);
        QCOMPARE(Client.size(), QSize(480, 220));
        QCOMPARE(Window[QStringLiteral("minimumSize")].toArray(), (QJsonArray{480, 220}));
        QCOMPARE(Window[QStringLiteral("maximumSize")].toArray(), (QJsonArray{480, 220}));
        QVERIFY(!Window[QStringLiteral("minimizeButton")].toBool());
        QVERIFY(!Window[QStringLiteral("maximizeButton")].toBool());
        const QJsonObject Font = Window[QStringLiteral("font")].toObject();
        QCOMPARE(Font[QStringLiteral("pixelSize")].toInt(), 11);
        const QString Family = Font[QStringLiteral("family")].toString();
        QVERIFY2(Family == QLatin1String("MS Sans Serif") || Family == QLatin1String("Liberation Sans"),
                 qPrintable(Family));

        // Every control where the design puts it.
        const QJsonObject Controls = Window[QStringLiteral("controls")].toObject();
        for (const Row& R : Design) {
            const QString Name = QString::fromLatin1(R.Name);
            QVERIFY2(Controls.contains(Name), R.Name);
            const QJsonObject C = Controls[Name].toObject();
            QCOMPARE(C[QStringLiteral("class")].toString(), QString::fromLatin1(R.Class));
            QCOMPARE(C[QStringLiteral("parent")].toString(), QString::fromLatin1(R.Parent));
            const QRect G = RectOf(C[QStringLiteral("geometry")]);
            QVERIFY2(G.topLeft() == QPoint(R.Left, R.Top), R.Name);
            QVERIFY2(G.height() == R.Height, R.Name);
            if (R.AutoWidth)
                QVERIFY2(G.width() >= R.Width && G.width() <= R.Width * 3 / 2, R.Name);
            else
                QVERIFY2(G.width() == R.Width, R.Name);
            QVERIFY2(C[QStringLiteral("visible")].toBool(), R.Name);
            QVERIFY2(C[QStringLiteral("enabled")].toBool() == R.Enabled, R.Name);
            if (R.Text != nullptr)
                QCOMPARE(C[QStringLiteral("text")].toString(), QString::fromLatin1(R.Text));
        }
        QCOMPARE(Controls[QStringLiteral("cboUSBList")].toObject()[QStringLiteral("currentIndex")].toInt(), -1);
        QVERIFY(!Controls[QStringLiteral("cboUSBList")].toObject()[QStringLiteral("editable")].toBool());
        QVERIFY(!Controls[QStringLiteral("chkEnableDock")].toObject()[QStringLiteral("checked")].toBool());
        QVERIFY(!Controls[QStringLiteral("chkUseEthernet")].toObject()[QStringLiteral("checked")].toBool());
        const QJsonObject Status = Controls[QStringLiteral("lblDockStatus")].toObject();
        QCOMPARE(Status[QStringLiteral("color")].toString(), QStringLiteral("#008000"));
        QCOMPARE(Status[QStringLiteral("fontPixelSize")].toInt(), 19);
        const QJsonObject Gauge = Controls[QStringLiteral("gauFlashProgress")].toObject();
        QCOMPARE(Gauge[QStringLiteral("minimum")].toInt(), 0);
        QCOMPARE(Gauge[QStringLiteral("maximum")].toInt(), 100);
        QCOMPARE(Gauge[QStringLiteral("value")].toInt(), 0);

        QStringList Order;
        for (const QJsonValue& Name : Window[QStringLiteral("tabOrder")].toArray())
            Order << Name.toString();
        QCOMPARE(Order.mid(0, TabOrder.size()), TabOrder);

        // The photograph.
        QImage Image(Shot);
        QVERIFY(!Image.isNull());
        QVERIFY(Image.rect().contains(Client));
        const QRgb Background = QColor(Window[QStringLiteral("background")].toString()).rgb();
        // An empty spot of the client area shows the window's background.
        QCOMPARE(QColor(Image.pixel(Client.topLeft() + QPoint(245, 112))), QColor(Background));
        // Each control on the client area is drawn where the design puts it.
        for (const Row& R : Design) {
            const QJsonObject C = Controls[QString::fromLatin1(R.Name)].toObject();
            const QRect Global = RectOf(C[QStringLiteral("global")]);
            if (Global.top() >= Client.bottom())
                continue;
            QVERIFY2(PixelsOtherThan(Image, Global, Background) > Global.width() * Global.height() / 50, R.Name);
        }
        QVERIFY(GreenPixels(Image, RectOf(Status[QStringLiteral("global")])) > 20);
        // Below the client area the screen shows none of the window: the log
        // and the service buttons are never on screen.
        const QRect Below(Client.left(), Client.bottom() + 1, Client.width(), 140);
        const QRgb Root = Image.pixel(Image.width() - 1, Image.height() - 1);
        QVERIFY(QColor(Root) != QColor(Background));
        QCOMPARE(PixelsOtherThan(Image, Below, Root), 0);
    }
};

QTEST_MAIN(WindowSeenTest)
#include "test_window_seen.moc"
