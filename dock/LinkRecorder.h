#pragma once

#include <QByteArray>
#include <QString>

// Hears everything that crosses one dock component's link, as the component
// sees it: every block each way, the opens, closes and errors. The component
// calls it on its own thread, from the places where it sends and where its
// link's notifications arrive (TVeltronaKV5Dock::SetLinkRecorder). Each call
// must return quickly: it runs inside the session.
//
// Sent, where given, is how many bytes of user data the host had written to
// the link when the dock's block or the link's report came: it places the
// dock's answers within a transfer (a flash acknowledgement after so many
// image bytes).
class LinkRecorder {
public:
    virtual ~LinkRecorder() = default;

    // The host asks for the link (Usb: over USB, else over TCP).
    virtual void Opening(bool Usb) = 0;
    // The link reports itself open.
    virtual void Opened() = 0;
    // The host closes the link (or gives up opening it).
    virtual void Closing() = 0;
    // The link reports itself closed.
    virtual void Closed(qint64 Sent) = 0;
    // The link reports a failure of one channel (DockLink::ControlChannel or UserDataChannel).
    virtual void Error(int Channel, int Code, const QString& Text, qint64 Sent) = 0;
    // One command handed to the control channel.
    virtual void ControlOut(const QByteArray& Data) = 0;
    // One block received on the control channel.
    virtual void ControlIn(const QByteArray& Data, qint64 Sent) = 0;
    // One piece of user data handed to the link (Image: the firmware image,
    // else a boot kernel piece).
    virtual void UserDataOut(const QByteArray& Data, bool Image) = 0;
    // One user-data block received, exactly as it came.
    virtual void UserDataIn(const QByteArray& Data, qint64 Sent) = 0;

protected:
    LinkRecorder() = default;
    LinkRecorder(const LinkRecorder&) = default;
    LinkRecorder& operator=(const LinkRecorder&) = default;
};
