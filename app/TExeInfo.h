#pragma once

#include <QObject>
#include <QString>

// The version strings of an executable file: the version block the build
// writes into it (app/VersionBlockBuilder.h), read back from the file named by
// ExeName. At start-up the program reads its own file for the window caption.
class TExeInfo : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString LangId READ LangId WRITE SetLangId)
    Q_PROPERTY(QString ExeName READ ExeName WRITE SetExeName STORED false)
    Q_PROPERTY(QString CompanyName READ CompanyName STORED false)
    Q_PROPERTY(QString FileDescription READ FileDescription STORED false)
    Q_PROPERTY(QString FileVersion READ FileVersion STORED false)
    Q_PROPERTY(QString InternalName READ InternalName STORED false)
    Q_PROPERTY(QString LegalCopyright READ LegalCopyright STORED false)
    Q_PROPERTY(QString LegalTradeMarks READ LegalTradeMarks STORED false)
    Q_PROPERTY(QString OriginalFilename READ OriginalFilename STORED false)
    Q_PROPERTY(QString ProductName READ ProductName STORED false)
    Q_PROPERTY(QString ProductVersion READ ProductVersion STORED false)
    Q_PROPERTY(QString Comments READ Comments STORED false)
    Q_PROPERTY(QString MajorVersion READ MajorVersion STORED false)
    Q_PROPERTY(QString MinorVersion READ MinorVersion STORED false)
    Q_PROPERTY(QString Release READ Release STORED false)
    Q_PROPERTY(QString Build READ Build STORED false)

public:
    // LangId "0409", every other text empty.
    explicit TExeInfo(QObject* AOwner = nullptr);

    // Fills the version texts from the file named by ExeName. A file without
    // a version block (or one that cannot be read) changes nothing. With a
    // block, the strings are taken from the string table of the block's first
    // translation (or, with no translation table, from its first string
    // table); a key the block lacks reads as empty.
    void ReadVersionInfo();

    // The N-th dot-separated field of Text, counted from 1: empty for N < 1,
    // the last field again past the last one, the whole text when it has no dot.
    static QString GetVersionField(const QString& Text, int N);

    QString LangId() const { return FLangId; }
    void SetLangId(const QString& Value) { FLangId = Value; }
    QString ExeName() const { return FExeName; }
    void SetExeName(const QString& Value) { FExeName = Value; }

    QString CompanyName() const { return FCompanyName; }
    QString FileDescription() const { return FFileDescription; }
    QString FileVersion() const { return FFileVersion; }
    QString InternalName() const { return FInternalName; }
    QString LegalCopyright() const { return FLegalCopyright; }
    QString LegalTradeMarks() const { return FLegalTradeMarks; }
    QString OriginalFilename() const { return FOriginalFilename; }
    QString ProductName() const { return FProductName; }
    QString ProductVersion() const { return FProductVersion; }
    QString Comments() const { return FComments; }
    QString MajorVersion() const { return FMajorVersion; }
    QString MinorVersion() const { return FMinorVersion; }
    QString Release() const { return FRelease; }
    QString Build() const { return FBuild; }

private:
    QString FLangId;
    QString FExeName;
    QString FCompanyName;
    QString FFileDescription;
    QString FFileVersion;
    QString FInternalName;
    QString FLegalCopyright;
    QString FLegalTradeMarks;
    QString FOriginalFilename;
    QString FProductName;
    QString FProductVersion;
    QString FComments;
    QString FMajorVersion;
    QString FMinorVersion;
    QString FRelease;
    QString FBuild;
};

// The main window's caption for a FileVersion text: "KV5 Flash Utility v"
// followed by its first and second fields ("KV5 Flash Utility v7.11"; a file
// without a version gives "KV5 Flash Utility v.").
QString VersionCaption(const QString& FileVersion);
