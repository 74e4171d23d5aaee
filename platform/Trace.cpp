/*
 * Logs lines at debug level, below the category's default info threshold.
 */
#include "platform/Trace.h"

Q_LOGGING_CATEGORY(lcKv5Trace, "kv5.trace", QtInfoMsg)

namespace platform {

void Trace(const QString& line)
{
    qCDebug(lcKv5Trace).noquote() << line;
}

}  // namespace platform
