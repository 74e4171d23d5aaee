// The USB side of the dock link. The USB transport (device, pipes and polling
// thread) is not part of this build yet: no TUSBDevice can be created, so the
// component always runs over Ethernet and none of these is reached.
#include "dock/TVeltronaKV5Dock.h"

void TVeltronaKV5Dock::UsbAttach() {}

bool TVeltronaKV5Dock::UsbIsEnabled() const
{
    return false;
}

void TVeltronaKV5Dock::UsbEnableDock(bool /*Value*/) {}

void TVeltronaKV5Dock::UsbSendControlData(const QByteArray& /*Data*/)
{
    CommandStatus = csFailed;
}

bool TVeltronaKV5Dock::UsbSendUserData(const QByteArray& /*Data*/)
{
    return false;
}

int TVeltronaKV5Dock::UsbUserDataBufferCount() const
{
    return 0;
}

void TVeltronaKV5Dock::OnDeviceData(QObject* /*Sender*/, int /*Pipe*/, int /*Count*/) {}
