#pragma once

// Unit USBPipe: the shared types of the dock's USB device, its pipes and its
// polling thread.
//
// The pipe events are Qt signals with these signatures (Sender first, always
// the raising object):
//   pipe data       (QObject* Sender, int Pipe, int Count)
//   pipe error      (QObject* Sender, int Pipe, int Error)
//   pipe open error (QObject* Sender, int Pipe, int Error, const QByteArray& PipePath)
// TUSBPipe raises them as OnData, OnError and OnOpenError; TUSBDevice carries
// them to the owning thread as OnPipeData / DebugOnPipeData, OnPipeError and
// OnOpenPipeError.

#include <array>
#include <cstdint>

// Receive size of the pipes (TUSBDevice::ReceiveBufferSize).
enum TPacketSize : int { szAuto = 0, sz64 = 1, sz128 = 2, sz256 = 3, sz512 = 4, sz1024 = 5 };

// Device model; selects the interface class GUID by which devices are listed.
enum TDeviceType : int { tpArdentrix = 0, tpQZArdentrix = 1, tpBrevicore = 2, tpVeltronaKV5 = 3, tpZRT = 4 };

// A copy of one standard USB endpoint descriptor: bLength, bDescriptorType,
// bEndpointAddress, bmAttributes, wMaxPacketSize (little-endian), bInterval.
using UsbEndpointDescriptor = std::array<std::uint8_t, 7>;
