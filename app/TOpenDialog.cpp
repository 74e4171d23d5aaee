/*
 * Turns a "description|mask" filter into Qt's form and gets a path from the Chooser or from Qt's
 * file dialog.
 */
#include "app/TOpenDialog.h"

#include <QFileDialog>
#include <QStringList>

TOpenDialog::TOpenDialog(QObject* AOwner)
    : QObject(AOwner)
{ }

QString TOpenDialog::QtFilter() const
{
    const QStringList Parts = Filter.split(QLatin1Char('|'));
    QStringList Filters;
    // A last description without a mask is dropped; "Binary|*.bin;*.hex" gives "Binary (*.bin
    // *.hex)".
    for (qsizetype I = 0; I + 1 < Parts.size(); I += 2) {
        QString Masks = Parts[I + 1];
        Masks.replace(QLatin1Char(';'), QLatin1Char(' '));
        Filters << QStringLiteral("%1 (%2)").arg(Parts[I], Masks);
    }
    return Filters.join(QStringLiteral(";;"));
}

bool TOpenDialog::Execute(QWidget* Parent)
{
    ++ExecuteCount;
    const QString Chosen =
        Chooser ? Chooser(*this) : QFileDialog::getOpenFileName(Parent, QString(), InitialDir, QtFilter());
    // Cancelling leaves FileName from an earlier choice untouched.
    if (Chosen.isEmpty())
        return false;
    FileName = Chosen;
    return true;
}
