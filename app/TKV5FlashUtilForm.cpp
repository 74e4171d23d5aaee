#include "app/TKV5FlashUtilForm.h"

#include "app/TExeInfo.h"
#include "app/TOpenDialog.h"
#include "dock/KernelImages.h"
#include "dock/TVeltronaKV5Dock.h"
#include "ops/DockSession.h"
#include "ops/SessionRecorder.h"
#include "ops/UploadHistory.h"
#include "platform/Events.h"
#include "platform/MessageSink.h"
#include "platform/Trace.h"
#include "usb/TUSBDevice.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>

#include <algorithm>

namespace {

// The window's font: 8-point "MS Sans Serif" at 96 dpi is 11 pixels high;
// where that face is missing, Liberation Sans (metric-compatible with Arial)
// stands in.
QFont WindowFont()
{
    QFont Font;
    Font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    Font.setPixelSize(11);
    return Font;
}

// The local date and time as days since 30 December 1899.
TDateTime LocalNow()
{
    const QDateTime Now = QDateTime::currentDateTime();
    const QDate Epoch(1899, 12, 30);
    const double Days = static_cast<double>(Epoch.daysTo(Now.date()));
    return Days + Now.time().msecsSinceStartOfDay() / 86400000.0;
}

template <typename T>
T* Named(T* Widget, const char* Name)
{
    Widget->setObjectName(QString::fromLatin1(Name));
    return Widget;
}

}  // namespace

TKV5FlashUtilForm::TKV5FlashUtilForm(QWidget* AOwner)
    : QWidget(AOwner,
              Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                  | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("KV5FlashUtilForm"));
    setWindowTitle(QStringLiteral("Veltrona KV5 Flash Upload V"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/kv5flashupload.png")));
    setFont(WindowFont());
    // The background is the colour of a button face.
    QPalette FormPalette = palette();
    for (QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        FormPalette.setColor(Group, QPalette::Window, FormPalette.color(Group, QPalette::Button));
    setPalette(FormPalette);
    setAutoFillBackground(true);
    setFixedSize(ClientWidth, ClientHeight);
    move(DesignedLeft, DesignedTop);

    CreateControls();
    CreateComponents();
    FormCreate();
}

TKV5FlashUtilForm::~TKV5FlashUtilForm()
{
    // The operations let go of the dock first; the dock goes next: it closes
    // its link while the USB device is still there.
    FSession.reset();
    delete ArdentrixDock1;
    ArdentrixDock1 = nullptr;
    DestroyDiscovery();
}

void TKV5FlashUtilForm::CreateControls()
{
    cboUSBList = Named(new QComboBox(this), "cboUSBList");
    cboUSBList->setEditable(false);
    cboUSBList->setGeometry(16, 8, 457, 21);

    cmdUploadFlash = Named(new QPushButton(QStringLiteral("Upload Flash"), this), "cmdUploadFlash");
    cmdUploadFlash->setGeometry(368, 176, 105, 33);
    cmdUploadFlash->setEnabled(false);

    chkEnableDock = Named(new QCheckBox(QStringLiteral("Enable Dock"), this), "chkEnableDock");
    chkEnableDock->setGeometry(368, 96, 105, 17);

    gbFlashInfo = Named(new QGroupBox(QStringLiteral("Flash File Information"), this), "gbFlashInfo");
    gbFlashInfo->setGeometry(16, 120, 217, 57);

    cmdUpdateDevices = Named(new QPushButton(QStringLiteral("Update Device List"), this), "cmdUpdateDevices");
    cmdUpdateDevices->setGeometry(256, 176, 105, 33);

    cmdGetFlashInfo = Named(new QPushButton(QStringLiteral("Dock Flash Info"), this), "cmdGetFlashInfo");
    cmdGetFlashInfo->setGeometry(256, 128, 105, 33);
    cmdGetFlashInfo->setEnabled(false);

    chkUseEthernet = Named(new QCheckBox(QStringLiteral("Use Ethernet"), this), "chkUseEthernet");
    chkUseEthernet->setGeometry(368, 72, 105, 17);

    edtIPAddress = Named(new QLineEdit(QStringLiteral("192.168.10.100"), this), "edtIPAddress");
    edtIPAddress->setGeometry(16, 80, 97, 21);

    cboDockList = Named(new QComboBox(this), "cboDockList");
    cboDockList->setEditable(false);
    cboDockList->setGeometry(128, 80, 217, 21);

    cmdClearEeprom = Named(new QPushButton(QStringLiteral("Clear EEProm"), this), "cmdClearEeprom");
    cmdClearEeprom->setGeometry(367, 128, 105, 33);
    cmdClearEeprom->setEnabled(false);

    // The debug log and the two service buttons lie below the client area:
    // never on screen, reached with the Tab key only.
    Memo1 = Named(new QPlainTextEdit(this), "Memo1");
    Memo1->setGeometry(88, 248, 297, 217);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);
    Memo1->setPlainText(QStringLiteral("Memo1"));

    Button1 = Named(new QPushButton(QStringLiteral("Set Time"), this), "Button1");
    Button1->setGeometry(16, 288, 65, 25);

    Button2 = Named(new QPushButton(QStringLiteral("Test E-Mail"), this), "Button2");
    Button2->setGeometry(16, 328, 65, 25);

    gauFlashProgress = Named(new QProgressBar(this), "gauFlashProgress");
    gauFlashProgress->setGeometry(16, 40, 457, 17);
    gauFlashProgress->setRange(0, 100);
    gauFlashProgress->setValue(0);
    gauFlashProgress->setFormat(QStringLiteral("%p%"));
    gauFlashProgress->setTextVisible(true);
    gauFlashProgress->setAlignment(Qt::AlignCenter);

    auto MakeLabel = [](QWidget* Parent, const char* Name, const QString& Text, int Left, int Top, int Width,
                        int Height) {
        QLabel* Label = Named(new QLabel(Text, Parent), Name);
        Label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        Label->setGeometry(Left, Top, Width, Height);
        Label->setProperty("DesignedWidth", Width);
        // Labels size themselves to their text, as designed for the classic
        // 8-point face; a wider face makes them wider, never narrower.
        Label->resize(std::max(Width, Label->sizeHint().width()), Height);
        return Label;
    };
    lblDockStatus = MakeLabel(this, "lblDockStatus", QStringLiteral("Waiting"), 16, 184, 62, 24);
    QFont StatusFont = lblDockStatus->font();
    StatusFont.setPixelSize(19);
    lblDockStatus->setFont(StatusFont);
    lblDockStatus->resize(std::max(62, lblDockStatus->sizeHint().width()), 24);
    QPalette StatusPalette = lblDockStatus->palette();
    StatusPalette.setColor(QPalette::WindowText, QColor(0x00, 0x80, 0x00));
    lblDockStatus->setPalette(StatusPalette);

    lblIPAddress = MakeLabel(this, "lblIPAddress", QStringLiteral("IP Address"), 16, 64, 51, 13);
    lblEthernetDocks =
        MakeLabel(this, "lblEthernetDocks", QStringLiteral("Ethernet Availiable Docks List"), 128, 64, 141, 13);
    lblFlashVer = MakeLabel(gbFlashInfo, "lblFlashVer", QStringLiteral("Version"), 8, 20, 35, 13);
    lblFlashDate = MakeLabel(gbFlashInfo, "lblFlashDate", QStringLiteral("Date"), 8, 36, 23, 13);

    QWidget* const TabOrder[] = {cboUSBList,      cmdUploadFlash, chkEnableDock, gbFlashInfo, cmdUpdateDevices,
                                 cmdGetFlashInfo, chkUseEthernet, edtIPAddress,  cboDockList, cmdClearEeprom,
                                 Memo1,           Button1,        Button2};
    for (std::size_t I = 1; I < std::size(TabOrder); ++I)
        setTabOrder(TabOrder[I - 1], TabOrder[I]);

    connect(cboUSBList, &QComboBox::activated, this, &TKV5FlashUtilForm::cboUSBListChange);
    connect(cmdUploadFlash, &QPushButton::clicked, this, &TKV5FlashUtilForm::cmdUploadFlashClick);
    // Runs on every change of the tick, the program's own included.
    connect(chkEnableDock, &QCheckBox::toggled, this, &TKV5FlashUtilForm::chkEnableDockClick);
    connect(cmdUpdateDevices, &QPushButton::clicked, this, &TKV5FlashUtilForm::cmdUpdateDevicesClick);
    connect(cmdGetFlashInfo, &QPushButton::clicked, this, &TKV5FlashUtilForm::cmdGetFlashInfoClick);
    connect(chkUseEthernet, &QCheckBox::toggled, this, &TKV5FlashUtilForm::chkUseEthernetClick);
    connect(cboDockList, &QComboBox::activated, this, &TKV5FlashUtilForm::cboDockListChange);
    // After the choice has put the dock's address into the IP box: the
    // history names a discovered dock by the name it answered with.
    connect(cboDockList, &QComboBox::activated, this, [this] {
        FDiscoveredName = cboDockList->currentText();
        FDiscoveredAddress = edtIPAddress->text();
    });
    connect(cmdClearEeprom, &QPushButton::clicked, this, &TKV5FlashUtilForm::cmdClearEepromClick);
    connect(Button1, &QPushButton::clicked, this, &TKV5FlashUtilForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TKV5FlashUtilForm::Button2Click);
}

namespace {

// Shows the upload's steps in the status label, with the window's own words.
class StatusObserver final : public ops::OperationObserver {
public:
    explicit StatusObserver(std::function<void(const QString&)> Show)
        : FShow(std::move(Show))
    { }
    void StageStarted(ops::Stage S) override
    {
        if (S == ops::Stage::Kernel)
            FShow(QStringLiteral("Loading Kernel"));
        else if (S == ops::Stage::Erase)
            FShow(QStringLiteral("Writing Flash"));
    }

private:
    std::function<void(const QString&)> FShow;
};

}  // namespace

void TKV5FlashUtilForm::CreateComponents()
{
    USBDevice1 = new TUSBDevice(this);
    USBDevice1->setObjectName(QStringLiteral("USBDevice1"));
    USBDevice1->SetReceiveBufferSize(szAuto);
    USBDevice1->SetDeviceType(tpVeltronaKV5);
    USBDevice1->SetUseWindowsMsgs(true);
    platform::AssignHandler(USBDevice1, &TUSBDevice::DebugOnPipeData, this,
                            &TKV5FlashUtilForm::USBDevice1DebugOnPipeData);

    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->Filter = QStringLiteral("Binary|*.bin");
    OpenDialog1->InitialDir = QStringLiteral("C:\\Hew2\\2215_Projects\\KV5\\Release");

    AppInfo = new TExeInfo(this);
    AppInfo->setObjectName(QStringLiteral("AppInfo"));
    AppInfo->SetLangId(QStringLiteral("0409"));

    CreateDiscovery();

    ArdentrixDock1 = new TVeltronaKV5Dock(this);
    ArdentrixDock1->setObjectName(QStringLiteral("ArdentrixDock1"));
    ArdentrixDock1->SetUSBDevice(USBDevice1);
    ArdentrixDock1->EnableDock(false);
    ArdentrixDock1->DockState = Cmd_Enq;
    ArdentrixDock1->SetTimerInterval(CommandTimeOut);
    ArdentrixDock1->TestResult = NO_ERROR;
    FObserver = std::make_unique<StatusObserver>([this](const QString& Text) { SetLabelText(lblDockStatus, Text); });
    FSession = std::make_unique<ops::DockSession>(*ArdentrixDock1, FObserver.get());
    FHistory = std::make_unique<ops::UploadHistory>();
    if (!FHistory->Open(ops::UploadHistory::DefaultPath()))
        qCWarning(lcKv5Trace).noquote() << QStringLiteral("KV5FlashUpload: warning: upload history %1: %2; %3")
                                               .arg(FHistory->Path(), FHistory->ErrorText(), FHistory->Advice());
    for (const char* Setting : {"Sol1Installed", "Sol2Installed", "Sol3Installed", "Sol4Installed", "EthernetInstalled",
                                "ResumeInstrumentOFF", "ResumeInstrumentON", "UseDHCP", "WritePIN", "CheckPIN",
                                "UseCal_Interval", "Enable_Emailing", "OptimizeO2Bump", "AirInletIs0Air", "Gas1Enabled",
                                "Gas2Enabled", "Gas3Enabled", "Gas4Enabled"})
        ArdentrixDock1->setProperty(Setting, false);
    platform::AssignHandler(ArdentrixDock1, &TVeltronaKV5Dock::OnDebugRcvControlData, this,
                            &TKV5FlashUtilForm::ArdentrixDock1DebugRcvControlData);
    platform::AssignHandler(ArdentrixDock1, &TVeltronaKV5Dock::OnDebugSndControlData, this,
                            &TKV5FlashUtilForm::ArdentrixDock1DebugSndControlData);
    platform::AssignHandler(ArdentrixDock1, &TVeltronaKV5Dock::OnDebugRcvUserData, this,
                            &TKV5FlashUtilForm::ArdentrixDock1DebugRcvUserData);
    platform::AssignHandler(ArdentrixDock1, &TVeltronaKV5Dock::OnFlashProgress, this,
                            &TKV5FlashUtilForm::ArdentrixDock1FlashProgress);
}

QString TKV5FlashUtilForm::GetVersionField(const QString& Text, int N)
{
    return TExeInfo::GetVersionField(Text, N);
}

void TKV5FlashUtilForm::SetActionButtons(bool Enabled)
{
    cmdUploadFlash->setEnabled(Enabled);
    cmdGetFlashInfo->setEnabled(Enabled);
    cmdClearEeprom->setEnabled(Enabled);
}

// Labels grow to fit their text, and shrink back no further than designed.
void TKV5FlashUtilForm::SetLabelText(QLabel* Label, const QString& Text)
{
    Label->setText(Text);
    const int Designed = Label->property("DesignedWidth").toInt();
    Label->resize(std::max(Designed, Label->sizeHint().width()), Label->height());
}

void TKV5FlashUtilForm::RecordAction(const QString& Action, const QDateTime& Started,
                                     const ops::OperationResult& Result, const FlashImage* Image)
{
    ops::HistoryRecord Record =
        ops::HistoryRecord::Begin(QStringLiteral("KV5FlashUpload"), AppInfo->FileVersion(), Action);
    Record.Started = Started;
    Record.Take(Result);
    if (ArdentrixDock1->USBDevice() != nullptr) {
        Record.Link = QStringLiteral("usb");
        Record.Address = QString::fromLatin1(ArdentrixDock1->USBDevice()->DeviceName());
    } else {
        Record.Link = QStringLiteral("tcp");
        Record.Address = ArdentrixDock1->EthernetAddress;
        if (!FDiscoveredAddress.isEmpty() && FDiscoveredAddress == Record.Address)
            Record.DockName = FDiscoveredName;
    }
    if (Image != nullptr)
        Record.TakeFile(*Image);
    // A file moved aside as the warning said is made anew at the next action.
    if ((FHistory->IsOpen() || FHistory->Open(ops::UploadHistory::DefaultPath())) && FHistory->Add(Record))
        return;
    qCWarning(lcKv5Trace).noquote() << QStringLiteral("KV5FlashUpload: warning: upload history %1: %2; this %3 is "
                                                      "not recorded; %4")
                                           .arg(FHistory->Path(), FHistory->ErrorText(), Action, FHistory->Advice());
}

// --- start-up, link choice, enabling (W1-W6) ----------------------------------

void TKV5FlashUtilForm::FormCreate()
{
    cboUSBList->clear();
    cboUSBList->addItems(USBDevice1->DeviceList());
    cboUSBList->setCurrentIndex(-1);

    AppInfo->SetExeName(QCoreApplication::applicationFilePath());
    AppInfo->ReadVersionInfo();
    const QString Version = AppInfo->FileVersion();
    setWindowTitle(QStringLiteral("KV5 Flash Utility v") + GetVersionField(Version, 1) + QLatin1Char('.')
                   + GetVersionField(Version, 2));
}

void TKV5FlashUtilForm::cboUSBListChange()
{
    if (cboUSBList->currentIndex() >= 0)
        USBDevice1->SetDeviceName(cboUSBList->currentText().toLatin1());
}

void TKV5FlashUtilForm::cmdUpdateDevicesClick()
{
    USBDevice1->UpdateDeviceList();
    cboUSBList->clear();
    cboUSBList->addItems(USBDevice1->DeviceList());
    cboUSBList->setCurrentIndex(-1);
}

void TKV5FlashUtilForm::chkEnableDockClick()
{
    const bool Ticked = chkEnableDock->isChecked();
    ArdentrixDock1->EthernetAddress = edtIPAddress->text();
    if (Ticked && FRecording)
        ArdentrixDock1->SetLinkRecorder(RecorderForDock());
    ArdentrixDock1->EnableDock(Ticked);
    // Opening (and closing a USB link) runs the event loop: the box may have
    // been changed meanwhile. That change ran this handler inside the call and
    // found the link half-way, so the box as it is now decides: the link and
    // the buttons follow it, without a word for the user's own change.
    if (chkEnableDock->isChecked() != Ticked) {
        chkEnableDockClick();
        return;
    }
    const bool Open = ArdentrixDock1->IsEnabled();
    if (Open && ArdentrixDock1->USBDevice() != nullptr)
        ArdentrixDock1->USBDevice()->SetHalted(false);

    if (Ticked) {
        if (Open) {
            SetActionButtons(true);
        } else {
            chkEnableDock->setChecked(false);  // runs this handler again, unticked
            platform::ShowMessage(QStringLiteral("Connection with dock failed!"));
        }
    } else {
        if (!Open)
            SetActionButtons(false);
        else
            platform::ShowMessage(QStringLiteral("Disconnection from dock failed!"));
    }
}

// --- debug log (W7) ---------------------------------------------------------------

void TKV5FlashUtilForm::ArdentrixDock1DebugSndControlData(QObject* /*Sender*/, const QByteArray& Data)
{
    Memo1->appendPlainText(QStringLiteral("Send #") + QString::fromLatin1(Data));
}

void TKV5FlashUtilForm::ArdentrixDock1DebugRcvControlData(QObject* /*Sender*/, const QByteArray& Data)
{
    Memo1->appendPlainText(QStringLiteral("Rcv ") + QString::number(Data.size()) + QLatin1Char('#')
                           + QString::fromLatin1(Data));
}

void TKV5FlashUtilForm::ArdentrixDock1DebugRcvUserData(QObject* /*Sender*/, const QByteArray& /*Data*/) { }

void TKV5FlashUtilForm::USBDevice1DebugOnPipeData(QObject* /*Sender*/, int /*Pipe*/, int /*Count*/) { }

// --- Upload Flash -----------------------------------------------------------------

void TKV5FlashUtilForm::cmdUploadFlashClick()
{
    if (FDockActionRunning)
        return;
    const QScopedValueRollback<bool> Running(FDockActionRunning, true);

    // No boot kernel that may go to this dock: say why, and send nothing.
    if (!CheckKernelBeforeUpload(*ArdentrixDock1))
        return;

    if (ArdentrixDock1->FlashFileName.isEmpty() && chkEnableDock->isChecked()) {
        if (!QDir(OpenDialog1->InitialDir).exists())
            OpenDialog1->InitialDir = QCoreApplication::applicationDirPath();
        if (!OpenDialog1->Execute(this))
            return;
        ArdentrixDock1->FlashFileName = OpenDialog1->FileName;
        if (!CheckFlashFile())
            return;
        const int Version = ArdentrixDock1->FlashFileVersion();
        SetLabelText(lblFlashVer,
                     QStringLiteral("Version: %1.%2").arg(Version / 100).arg(Version % 100, 2, 10, QLatin1Char('0')));
        SetLabelText(lblFlashDate, QStringLiteral("Date: ") + QString::fromLatin1(ArdentrixDock1->FlashFileDateTime()));
    } else if (!ArdentrixDock1->FlashFileName.isEmpty() && !CheckFlashFile()) {
        return;
    }
    // No file, and no dialog to choose one ("Enable Dock" unticked): the dock
    // would be left in its boot kernel with nothing to write.
    if (ArdentrixDock1->FlashFileName.isEmpty())
        return;

    // Switching the link under a running upload would cut it off half-way
    // and leave the old link open: "Use Ethernet" waits for the upload too.
    cboUSBList->setEnabled(false);
    SetActionButtons(false);
    chkEnableDock->setEnabled(false);
    chkUseEthernet->setEnabled(false);

    // The upload sends exactly the image that was checked; its steps show in
    // the status label as the operation reaches them.
    ops::DockSession::UploadOptions Options;
    Options.ReadBefore = false;
    Options.Confirm = false;
    const QDateTime Started = QDateTime::currentDateTimeUtc();
    if (FRecording)
        RecorderForDock()->NoteFirmware(*FImage);
    const ops::OperationResult Result = FSession->Upload(*FImage, Options);
    RecordAction(QStringLiteral("upload"), Started, Result, &*FImage);
    // Refused before anything was sent: the check has said why.
    if (Result.DockChanged)
        platform::ShowMessage(Result.Text);

    cboUSBList->setEnabled(true);
    chkEnableDock->setChecked(false);  // closes the link (the unticked enabling workflow)
    chkEnableDock->setEnabled(true);
    chkUseEthernet->setEnabled(true);
    gauFlashProgress->setValue(0);
    SetLabelText(lblDockStatus, QStringLiteral("Waiting"));
}

// The firmware file is checked before the dock is touched: a file that cannot
// be written would otherwise leave the dock in its boot kernel. A file that
// fails is forgotten, so that the next "Upload Flash" asks for another one.
bool TKV5FlashUtilForm::CheckFlashFile()
{
    FlashImage::Problem Why;
    FImage = FlashImage::Load(ArdentrixDock1->FlashFileName, &Why);
    if (FImage)
        return true;
    ArdentrixDock1->FlashFileName.clear();
    SetLabelText(lblFlashVer, QStringLiteral("Version"));
    SetLabelText(lblFlashDate, QStringLiteral("Date"));
    platform::ShowMessage(Why.Message);
    return false;
}

void TKV5FlashUtilForm::ArdentrixDock1FlashProgress(QObject* /*Sender*/, int Total, int Remain)
{
    // A bar whose minimum and maximum meet would show no percentage.
    gauFlashProgress->setMaximum(std::max(Total, gauFlashProgress->minimum() + 1));
    gauFlashProgress->setValue(std::clamp(Total - Remain, gauFlashProgress->minimum(), gauFlashProgress->maximum()));
}

// --- Dock Flash Info, Clear EEProm, service buttons --------------------------------

void TKV5FlashUtilForm::cmdGetFlashInfoClick()
{
    if (FDockActionRunning)
        return;
    const QScopedValueRollback<bool> Running(FDockActionRunning, true);

    const QDateTime Started = QDateTime::currentDateTimeUtc();
    const ops::OperationResult Result = FSession->Info();
    RecordAction(QStringLiteral("info"), Started, Result);
    // Without both answers the window would report whatever an earlier read
    // left behind as the dock's firmware.
    platform::ShowMessage(Result.Result == ops::Outcome::Done
                              ? Result.Text
                              : QStringLiteral("Failed to read the dock flash information!"));
}

void TKV5FlashUtilForm::cmdClearEepromClick()
{
    if (FDockActionRunning)
        return;
    const QScopedValueRollback<bool> Running(FDockActionRunning, true);

    const QDateTime Started = QDateTime::currentDateTimeUtc();
    const ops::OperationResult Result = FSession->ClearEeprom();
    RecordAction(QStringLiteral("clear-eeprom"), Started, Result);
    if (Result.Result == ops::Outcome::Done)
        platform::ShowMessage(Result.Text);
}

void TKV5FlashUtilForm::Button1Click()
{
    if (FDockActionRunning)
        return;
    const QScopedValueRollback<bool> Running(FDockActionRunning, true);
    ops::OperationResult Result;
    Result.Stages << ops::Stage::SetTime;
    Result.DockChanged = true;
    const QDateTime Started = QDateTime::currentDateTimeUtc();
    const QString Now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const bool Set = ArdentrixDock1->SetDateTime(LocalNow());
    Result.Result = Set ? ops::Outcome::Done : ops::Outcome::Failed;
    Result.Text = Set ? QStringLiteral("Dock clock set to ") + Now
                      : QStringLiteral("The dock did not acknowledge the clock setting.");
    RecordAction(QStringLiteral("set-time"), Started, Result);
}

void TKV5FlashUtilForm::Button2Click()
{
    if (FDockActionRunning)
        return;
    const QScopedValueRollback<bool> Running(FDockActionRunning, true);
    ops::OperationResult Result;
    Result.Stages << ops::Stage::TestEmail;
    const QDateTime Started = QDateTime::currentDateTimeUtc();
    const bool Sent = ArdentrixDock1->SendTestEmail();
    Result.Result = Sent ? ops::Outcome::Done : ops::Outcome::Failed;
    Result.Text = Sent ? QStringLiteral("The dock accepted the test e-mail request.")
                       : QStringLiteral("The dock did not accept the test e-mail request.");
    RecordAction(QStringLiteral("test-email"), Started, Result);
}

// --- closing ----------------------------------------------------------------------

void TKV5FlashUtilForm::closeEvent(QCloseEvent* Event)
{
    if (ArdentrixDock1 != nullptr)
        ArdentrixDock1->EnableDock(false);
    Event->accept();
}

// --- the session recording ----------------------------------------------------

void TKV5FlashUtilForm::SetSessionRecording(const QString& Path)
{
    ArdentrixDock1->SetLinkRecorder(nullptr);
    FDockRecorders.clear();
    FRecording.reset();
    if (Path.isEmpty())
        return;
    ops::SessionRecorder::Options Options;
    Options.Path = Path;
    Options.Program = QStringLiteral("KV5FlashUpload");
    Options.ProgramVersion = AppInfo->FileVersion();
    Options.Warn = [](const QString& Text) {
        qCWarning(lcKv5Trace).noquote() << QStringLiteral("KV5FlashUpload: warning: ") + Text;
    };
    FRecording = std::make_unique<ops::SessionRecorder>(Options);
}

ops::DockRecorder* TKV5FlashUtilForm::RecorderForDock()
{
    // The dock as kv5flash names it: tcp:ADDRESS or usb:PATH.
    const QString Name = ArdentrixDock1->USBDevice() != nullptr
        ? QStringLiteral("usb:") + QString::fromLatin1(ArdentrixDock1->USBDevice()->DeviceName())
        : QStringLiteral("tcp:") + ArdentrixDock1->EthernetAddress;
    auto Found = FDockRecorders.find(Name);
    if (Found == FDockRecorders.end())
        Found = FDockRecorders.insert(Name, FRecording->ForDock(Name));
    return *Found;
}
