// The main window's Ethernet side: "Use Ethernet", the docks that answered
// the discovery enquiry, and the choice of one of them. Kept apart from the
// USB side of the window, whose device types share their names with the
// enumerator's dock types.
#include "app/TKV5FlashUtilForm.h"

#include "discovery/TDockEnumerator.h"
#include "dock/TVeltronaKV5Dock.h"
#include "platform/Events.h"
#include "platform/MessageSink.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include <exception>

void TKV5FlashUtilForm::CreateDiscovery()
{
    DockEnumerator1 = new TDockEnumerator(this);
    DockEnumerator1->setObjectName(QStringLiteral("DockEnumerator1"));
    DockEnumerator1->SetDockType(tpKV5);
    platform::AssignHandler(DockEnumerator1, &TDockEnumerator::OnListChanged, this,
                            &TKV5FlashUtilForm::DockEnumerator1ListChanged);
}

void TKV5FlashUtilForm::DestroyDiscovery()
{
    delete DockEnumerator1;
    DockEnumerator1 = nullptr;
}

void TKV5FlashUtilForm::chkUseEthernetClick()
{
    if (!chkUseEthernet->isChecked()) {
        ArdentrixDock1->SetUSBDevice(USBDevice1);
        return;
    }
    ArdentrixDock1->SetUSBDevice(nullptr);
    ArdentrixDock1->EthernetAddress = edtIPAddress->text();
    try {
        DockEnumerator1->StartEnumeration();
    } catch (const std::exception& Error) {
        // A discovery socket that cannot be opened (the listen port taken by
        // another program) ends this handler with the error's own text.
        platform::ShowMessage(QString::fromLocal8Bit(Error.what()));
    }
}

void TKV5FlashUtilForm::DockEnumerator1ListChanged(QObject* /*Sender*/)
{
    cboDockList->clear();
    cboDockList->addItems(DockEnumerator1->DockList());
    cboDockList->setCurrentIndex(-1);
}

void TKV5FlashUtilForm::cboDockListChange()
{
    const int Index = cboDockList->currentIndex();
    if (Index < 0)
        return;
    // An entry left over from an earlier discovery pass, whose lists have been
    // emptied since, has no address: the IP box keeps its text.
    const QStringList& Docks = DockEnumerator1->DockList();
    const QStringList& Addresses = DockEnumerator1->AddressList();
    if (Index >= Docks.size() || Index >= Addresses.size() || Docks[Index] != cboDockList->itemText(Index))
        return;
    edtIPAddress->setText(Addresses[Index]);
}
