#pragma once

#include <QLoggingCategory>
#include <QString>

// Diagnostic trace of the dock link. Silent unless the category "kv5.trace" is
// enabled (QT_LOGGING_RULES="kv5.trace.debug=true" or a test's filter).
Q_DECLARE_LOGGING_CATEGORY(lcKv5Trace)

namespace platform {

void Trace(const QString& line);

}  // namespace platform
