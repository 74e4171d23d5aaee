#pragma once

#include "cli/Output.h"

#include <QStringList>

namespace kv5cli {

// Where a run writes and what it writes to.
struct Console {
    Writer out;
    Writer err;
    bool terminal = false;  // standard output is a terminal: progress bars
    int width = 80;
    int height = 24;
};

// The whole of kv5flash: parses the arguments (arguments[0] is the program),
// runs the command and returns the exit code. The caller provides the Qt
// application object and the interrupt handling (PrepareInterrupt(),
// RequestInterrupt() from the signal handler).
int RunCommandLine(const QStringList& arguments, const Console& console);

// The text of --help.
QString HelpText();

}  // namespace kv5cli
