#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QWidget>

#include "dock/FlashImage.h"

#include <memory>
#include <optional>

class FlashImage;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TDockEnumerator;
class TExeInfo;
class TOpenDialog;
class TUSBDevice;
class TVeltronaKV5Dock;
namespace ops {
class DockRecorder;
class DockSession;
class SessionRecorder;
class OperationObserver;
class UploadHistory;
struct OperationResult;
}  // namespace ops

// The program's only window. It owns the components (the USB device, the
// dock enumerator, the dock, the version reader and the file-open dialog)
// and turns the user's clicks into calls on them. It keeps no data of its
// own beyond its controls: whether the link is open, which firmware file is
// chosen and the configuration image all live in the dock component.
//
// Every handler runs on the GUI thread. The dock component keeps the event
// loop running while it waits for the dock, so other handlers may run in the
// middle of one. While a dock action runs, a click on another one (or the
// same one again) is ignored: the dock takes one command at a time, and a
// command slipped in between an action's own would break it.
class TKV5FlashUtilForm : public QWidget {
    Q_OBJECT

public:
    // Builds the window and its components with their settings, then runs
    // the start-up handler (device list, version caption). Nothing is sent
    // to any dock until the user enables one.
    explicit TKV5FlashUtilForm(QWidget* AOwner = nullptr);
    ~TKV5FlashUtilForm() override;

    // Records everything exchanged with the docks into Path (a session
    // recording, see ops::SessionRecorder) from the next "Enable Dock" on; an
    // empty Path records nothing. A file that cannot be written costs one
    // warning line on standard error.
    void SetSessionRecording(const QString& Path);

    static constexpr int ClientWidth = 480;
    static constexpr int ClientHeight = 220;
    static constexpr int DesignedLeft = 192;
    static constexpr int DesignedTop = 107;
    static constexpr int CommandTimeOut = 10000;

    // The n-th dot-separated field of Text, counted from 1 (the last field
    // again past the end; empty for n < 1).
    static QString GetVersionField(const QString& Text, int N);

    // --- controls, in tab order --------------------------------------------------
    QComboBox* cboUSBList;
    QPushButton* cmdUploadFlash;
    QCheckBox* chkEnableDock;
    QGroupBox* gbFlashInfo;
    QPushButton* cmdUpdateDevices;
    QPushButton* cmdGetFlashInfo;
    QCheckBox* chkUseEthernet;
    QLineEdit* edtIPAddress;
    QComboBox* cboDockList;
    QPushButton* cmdClearEeprom;
    QPlainTextEdit* Memo1;
    QPushButton* Button1;
    QPushButton* Button2;
    // --- controls without focus ------------------------------------------------
    QProgressBar* gauFlashProgress;
    QLabel* lblDockStatus;
    QLabel* lblIPAddress;
    QLabel* lblEthernetDocks;
    QLabel* lblFlashVer;
    QLabel* lblFlashDate;
    // --- components ------------------------------------------------------------
    TUSBDevice* USBDevice1;
    TOpenDialog* OpenDialog1;
    TExeInfo* AppInfo;
    TDockEnumerator* DockEnumerator1;
    TVeltronaKV5Dock* ArdentrixDock1;

public slots:
    void FormCreate();
    void cboUSBListChange();
    void cmdUpdateDevicesClick();
    void chkUseEthernetClick();
    void cboDockListChange();
    void DockEnumerator1ListChanged(QObject* Sender);
    void chkEnableDockClick();
    void cmdUploadFlashClick();
    void ArdentrixDock1FlashProgress(QObject* Sender, int Total, int Remain);
    void cmdGetFlashInfoClick();
    void cmdClearEepromClick();
    void Button1Click();
    void Button2Click();
    void ArdentrixDock1DebugSndControlData(QObject* Sender, const QByteArray& Data);
    void ArdentrixDock1DebugRcvControlData(QObject* Sender, const QByteArray& Data);
    void ArdentrixDock1DebugRcvUserData(QObject* Sender, const QByteArray& Data);
    void USBDevice1DebugOnPipeData(QObject* Sender, int Pipe, int Count);

protected:
    // Closing the window ends the program. A dock action still waiting for
    // the dock is cut short by closing the link, so that its handler returns
    // at once and the program can end.
    void closeEvent(QCloseEvent* Event) override;

private:
    void CreateControls();
    void CreateComponents();
    // The dock enumerator's part (a translation unit of its own: the
    // enumerator's and the USB layer's dock types share names).
    void CreateDiscovery();
    void DestroyDiscovery();
    void SetActionButtons(bool Enabled);
    bool CheckFlashFile();
    void SetLabelText(QLabel* Label, const QString& Text);
    // Adds the record of one dock action (Action: "upload", "info", ...) to
    // the station's upload history. A history that cannot be written costs a
    // line on standard error, never the action or a message box.
    void RecordAction(const QString& Action, const QDateTime& Started, const ops::OperationResult& Result,
                      const FlashImage* Image = nullptr);

    // True while a dock action (the upload, "Dock Flash Info", "Clear
    // EEProm", a service button) runs; see the class comment.
    bool FDockActionRunning = false;
    // The firmware image of the chosen file, as checked: exactly what an upload sends.
    std::optional<FlashImage> FImage;
    // The dock operations on ArdentrixDock1, and what they tell the window.
    std::unique_ptr<ops::OperationObserver> FObserver;
    std::unique_ptr<ops::DockSession> FSession;
    // The station's upload history, opened (and migrated) when the window is made.
    std::unique_ptr<ops::UploadHistory> FHistory;
    // The session recording (--record / setting RecordFile), one recorder per dock named.
    std::unique_ptr<ops::SessionRecorder> FRecording;
    ops::DockRecorder* RecorderForDock();
    QHash<QString, ops::DockRecorder*> FDockRecorders;
    // The dock last chosen from the discovered ones: its name and the address
    // it put into the IP box.
    QString FDiscoveredName;
    QString FDiscoveredAddress;
};
