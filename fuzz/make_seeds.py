#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Seeds are named seed-*; reproducers of findings (crash-*, leak-*, timeout-*,
named by libFuzzer) live beside them and are never touched here.

    python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(bytes(data))


# --- configuration payloads (504 bytes) -------------------------------------

def simulator_configuration():
    """The simulated dock's configuration memory as it starts."""
    p = bytearray(((i * 37 + 11) & 0xFF) for i in range(504))
    p[0:4] = struct.pack(">I", 123456)
    p[4:8] = struct.pack(">I", 0xC5F87E00)
    p[8:10] = struct.pack(">H", 312)
    p[10:12] = struct.pack(">H", 0x002A)
    p[12:16] = struct.pack(">I", 0x00001000)
    p[16:20] = struct.pack(">I", 0x00000063)
    p[30:34] = b"EVT5"
    p[48] = 0
    p[49] = 7
    p[52:68] = b"ACK North bay   "
    p[300:303] = b"NAK"
    p[438:504] = b"\x68" * 66
    return p


def config_seeds():
    write("config", "simulator", simulator_configuration())
    write("config", "counting", [i & 0xFF for i in range(504)])
    counting63 = bytearray(i & 0xFF for i in range(504))
    counting63[48], counting63[49] = 0xFF, 63
    write("config", "counting-mask63", counting63)
    write("config", "zeros", bytes(504))
    write("config", "ones", b"\xff" * 504)
    write("config", "short-503", simulator_configuration()[:503])
    write("config", "long-505", simulator_configuration() + b"\x00")


# --- control blocks (first byte: the reply kind the command expects) --------

NONE, ADC, CONFIG, DATE, LCD, OTHER = range(6)


def reply_seeds():
    r = lambda name, kind, block: write("reply_parser", name, bytes([kind]) + block)
    r("ack", NONE, b"ACK")
    r("nak", NONE, b"NAK")
    r("twelve-device-in-range", NONE, b"EVT4" * 12)
    r("state-then-ack", NONE, b"EVT7\x15ACK")
    r("test-completed", NONE, b"EVT3\x05")
    r("device-inserted", NONE, b"EVTA1")
    r("span-calibration", NONE, b"EVTB\x03\x05")
    r("battery-charging", NONE, b"EVTEC0ABC")
    r("battery-charged", NONE, b"EVTED0100")
    r("battery-other", NONE, b"EVTEX0100")
    r("email-delivered", NONE, b"EVTD1EVTD0")
    r("debug-message", NONE, b"EVT8\x05hello")
    r("debug-message-long-count", NONE, b"EVT8\x09hello")
    r("debug-message-with-ack", NONE, b"EVT8\x03ACK")
    r("gas-reading", NONE, b"EVT9" + bytes(range(1, 15)) + b"EVT0")
    r("gas-reading-short", NONE, b"EVT9" + bytes(range(1, 10)))
    r("marker-at-end", NONE, b"EVT1EVT")
    r("every-event", NONE, b"EVT0EVT1EVT2EVT5EVT6EVTC")
    r("lcd", LCD, b"ACK" + b"Veltrona KV5    Ready")
    r("flash-date", DATE, b"ACK" + b"Mar 14 2025")
    r("adc-counts", ADC, b"ACK" + bytes([0x02, 0x00, 0x03, 0x00, 0x01, 0x80, 0x00, 0x40]))
    r("adc-counts-short", ADC, b"ACK\x01\x02\x03")
    r("configuration", CONFIG, b"ACK" + simulator_configuration())
    r("configuration-after-event", CONFIG, b"EVT7\x02ACK" + simulator_configuration())
    r("configuration-503", CONFIG, b"ACK" + simulator_configuration()[:503])
    r("other-kind", OTHER, b"ACK1234")


# --- firmware file starts (the header read covers bytes 0..2048) -----------

def firmware_start(version=261, marker=b"\x8c\xa0", date=b"Dec 14 2026", size=2049):
    f = bytearray((i * 7 + 3) & 0xFF for i in range(size))
    f[2000:2002] = struct.pack(">H", version)
    f[2002:2004] = marker
    f[2012:2012 + len(date) + 1] = date + b"\x00"
    return bytes(f[:size])


def flash_seeds():
    write("flash_header", "kv5-2-61", firmware_start())
    write("flash_header", "kv5-655-35", firmware_start(version=0xFFFF, date=b"Jan  1 2030 23:59:59"))
    write("flash_header", "wrong-marker", firmware_start(marker=b"\xa0\x8c"))
    write("flash_header", "empty-date", firmware_start(date=b""))
    no_zero = bytearray(firmware_start())
    no_zero[2012:2049] = b"D" * 37
    write("flash_header", "date-without-zero", no_zero)
    write("flash_header", "cut-in-date", firmware_start(date=b"Dec 14 2026")[:2018])
    write("flash_header", "cut-in-version", firmware_start()[:2001])
    write("flash_header", "empty", b"")


# --- USB configuration descriptor sets --------------------------------------

def configuration(total, interfaces=1):
    return bytes([9, 2, total & 0xFF, total >> 8, interfaces, 1, 0, 0x80, 50])


def interface(number, endpoints):
    return bytes([9, 4, number, 0, endpoints, 0xFF, 0, 0, 0])


def endpoint(address, max_packet):
    return bytes([7, 5, address, 2, max_packet & 0xFF, max_packet >> 8, 0])


def dock_set(max_packet=64):
    """The virtual bus's default dock: pipe 0 OUT, 1 IN, 2 IN, 3 OUT."""
    body = interface(0, 4) + b"".join(endpoint(a, max_packet) for a in (0x01, 0x81, 0x82, 0x02))
    return configuration(9 + len(body)) + body


def usb_seeds():
    write("usb_descriptors", "dock-64", dock_set(64))
    write("usb_descriptors", "dock-512", dock_set(512))
    two = interface(0, 2) + endpoint(0x01, 64) + endpoint(0x81, 64)
    two += interface(1, 3) + endpoint(0x02, 64) + endpoint(0x82, 64) + endpoint(0x83, 8)
    write("usb_descriptors", "two-interfaces", configuration(9 + len(two), 2) + two)
    write("usb_descriptors", "truncated", dock_set()[:30])
    write("usb_descriptors", "total-beyond-data", configuration(200) + interface(0, 4) + endpoint(0x01, 64))
    zero = bytearray(dock_set())
    zero[25] = 0
    write("usb_descriptors", "zero-length", zero)
    many = b"".join(interface(i, 0) for i in range(12))
    write("usb_descriptors", "twelve-interfaces", configuration(9 + len(many), 12) + many)
    eps = interface(0, 12) + b"".join(endpoint(0x80 | i, 64) for i in range(12))
    write("usb_descriptors", "twelve-endpoints", configuration(9 + len(eps)) + eps)
    big = interface(0, 40) + b"".join(endpoint(i, 64) for i in range(40))
    write("usb_descriptors", "longer-than-buffer", configuration(9 + len(big)) + big)


if __name__ == "__main__":
    config_seeds()
    reply_seeds()
    flash_seeds()
    usb_seeds()
