// kv5flash: the command line of the KV5 Flash Upload Utility (see --help).
#include "cli/CommandLine.h"
#include "cli/DockJob.h"
#include "platform/Wait.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The first Ctrl-C asks every dock job to stop sending and close its link;
// a second one ends the program at once.
void OnInterrupt(int signal)
{
    kv5cli::RequestInterrupt();
    std::signal(signal, SIG_DFL);
}

kv5cli::Writer StreamWriter(FILE* stream)
{
    return [stream](const QByteArray& bytes) {
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
        std::fflush(stream);
    };
}

}  // namespace

int main(int argc, char** argv)
{
    platform::UsePlainEventLoops();
    QCoreApplication app(argc, argv);
    kv5cli::PrepareInterrupt();
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);

    kv5cli::Console console;
    console.out = StreamWriter(stdout);
    console.err = StreamWriter(stderr);
    console.terminal = ::isatty(STDOUT_FILENO) != 0;
    winsize size{};
    if (console.terminal && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        console.width = size.ws_col;
        if (size.ws_row > 0)
            console.height = size.ws_row;
    }
    return kv5cli::RunCommandLine(QCoreApplication::arguments(), console);
}
