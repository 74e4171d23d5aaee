// Writes a firmware file for the KV5 dock, for tests and demos.
//
//   kv5-make-firmware --out FILE [--version N] [--date TEXT] [--seed N]
//                     [--size BYTES] [--no-marker]

#include "tools/FirmwareImage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

// The values are all parsed before they are judged, so one test covers them, and the file is
// opened only after it passes. Exit code 2 means bad options, 1 a file that could not be written.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes a firmware file for the KV5 dock."));
    parser.addHelpOption();
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Output file."), QStringLiteral("file"));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Version number (261 = 2.61)."),
                                     QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption date(QStringLiteral("date"), QStringLiteral("Date text (at most 36 characters)."),
                                  QStringLiteral("text"), QStringLiteral("Jan 01 2025 00:00:00"));
    const QCommandLineOption seed(QStringLiteral("seed"), QStringLiteral("Filler seed."), QStringLiteral("n"),
                                  QStringLiteral("1"));
    const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("File size in bytes."),
                                  QStringLiteral("bytes"), QStringLiteral("131072"));
    const QCommandLineOption noMarker(QStringLiteral("no-marker"), QStringLiteral("Leave out the KV5 type marker."));
    parser.addOptions({out, version, date, seed, size, noMarker});
    parser.process(app);

    // toUInt and toInt give 0 for unreadable text, so only these flags tell a bad value from a
    // real 0.
    bool versionOk = false;
    bool seedOk = false;
    bool sizeOk = false;
    FirmwareImage image;
    const uint versionValue = parser.value(version).toUInt(&versionOk);
    // The cast keeps the low 16 bits: 65797 would become 261. The range test below therefore looks
    // at versionValue, not at image.Version.
    image.Version = static_cast<std::uint16_t>(versionValue);
    image.DateText = parser.value(date).toLatin1();
    image.Seed = parser.value(seed).toUInt(&seedOk);
    image.Size = parser.value(size).toInt(&sizeOk);
    image.Marker = !parser.isSet(noMarker);
    if (!parser.isSet(out) || !versionOk || versionValue > 65535 || !seedOk || !sizeOk || image.Size < 0) {
        // showHelp prints the usage and ends the process with this code, so nothing below runs
        // with bad values.
        parser.showHelp(2);
    }

    QFile file(parser.value(out));
    // write returns the number of bytes taken, or -1, so a short write fails just as an unopened
    // file does. Build() has to give exactly Size bytes to pass.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(image.Build()) != image.Size) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(parser.value(out)));
        return 1;
    }
    return 0;
}
