#pragma once

// Which USB devices are docks: a table of vendor:product ids, each with the
// device type (TDeviceType row) whose interface class GUID lists it.
//
// File format (resources/kv5-docks.conf documents it for users): one entry a
// line, "<vendor>:<product> <device type>", the ids as four hexadecimal digits,
// the device type by name (tpArdentrix, tpQZArdentrix, tpBrevicore,
// tpVeltronaKV5, tpZRT) or by ordinal (0-4); "none" as the type removes an
// entry that an earlier file added. "#" starts a comment; blank lines are
// ignored. A later entry for the same ids replaces the earlier one.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <cstdint>
#include <vector>

struct DockId {
    std::uint16_t Vendor = 0;
    std::uint16_t Product = 0;
    int DeviceType = 0;  // TDeviceType ordinal
};

class DockIdTable {
public:
    // Reads one file's text into the table, on top of what is there. Lines that
    // cannot be read are skipped; each gives one text in Errors
    // ("<Source>:<line>: <what is wrong>").
    void Parse(const QByteArray& Text, const QString& Source, QStringList* Errors = nullptr);
    // Parse of the file at Path; false (and nothing changed) when it cannot be read.
    bool ParseFile(const QString& Path, QStringList* Errors = nullptr);

    // The device type of vendor:product, or -1 when the ids are not a dock's.
    int DeviceTypeOf(std::uint16_t Vendor, std::uint16_t Product) const;
    // The interface class GUID that lists vendor:product, or a null GUID.
    QUuid InterfaceGuidOf(std::uint16_t Vendor, std::uint16_t Product) const;

    const std::vector<DockId>& Entries() const { return FEntries; }

    // The files read at start-up, in order, each on top of the ones before:
    //   the table the package installs (SystemTablePath()),
    //   /etc/kv5flash/docks.conf (the machine's own additions),
    //   $XDG_CONFIG_HOME/kv5flash/docks.conf (~/.config/... without XDG_CONFIG_HOME: the user's).
    // KV5_DOCKS_CONF, when set, names the one file to read instead of all three.
    static QStringList StartupFiles();
    // The table installed with the program: <prefix>/share/kv5flash/kv5-docks.conf,
    // the prefix taken from the executable's folder (<prefix>/bin).
    static QString SystemTablePath();
    // The table read from StartupFiles(); files that do not exist are passed
    // over, except the one KV5_DOCKS_CONF names ("<file>: cannot be read").
    static DockIdTable Load(QStringList* Errors = nullptr);

private:
    std::vector<DockId> FEntries;
};
