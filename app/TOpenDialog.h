#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QWidget;

// The file-open dialog of the window: a filter in the classic
// "description|mask|description|mask" form, an initial directory, and the
// chosen file. Execute shows a modal file dialog; a Chooser, when set, is
// asked instead (tests set one to pick a file without a dialog).
class TOpenDialog : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Filter MEMBER Filter)
    Q_PROPERTY(QString InitialDir MEMBER InitialDir)
    Q_PROPERTY(QString FileName MEMBER FileName)

public:
    // Returns the chosen path, or an empty text for "cancelled".
    using ChooserFunction = std::function<QString(const TOpenDialog& Dialog)>;

    explicit TOpenDialog(QObject* AOwner = nullptr);

    // Shows the dialog; true when a file was chosen (FileName holds it).
    bool Execute(QWidget* Parent = nullptr);

    // The filter as the file dialog takes it: "Binary|*.bin" gives "Binary (*.bin)".
    QString QtFilter() const;

    QString Filter;
    QString InitialDir;
    QString FileName;
    ChooserFunction Chooser;
    // Times the dialog was shown (or the chooser asked).
    int ExecuteCount = 0;
};
