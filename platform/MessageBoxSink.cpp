/*
 * Show() blocks its caller in a nested event loop until the box closes.
 */
#include "platform/MessageBoxSink.h"

#include <QMessageBox>

namespace platform {

void MessageBoxSink::Show(const QString& caption, const QString& text)
{
    QMessageBox::information(FParent, caption, text, QMessageBox::Ok);
}

}  // namespace platform
