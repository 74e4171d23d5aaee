/*
 * Moves the program into a new network namespace and later tells whether the calling thread is
 * still in it. Namespaces are told apart by the inode of the thread's ns/net entry in /proc:
 * entering stores the old and the new inode in two globals, and the check compares the current one
 * with both, then lists the interfaces. The set-up is done by the ip program, run as a child,
 * which inherits the namespace of the thread that starts it. The stored own inode is 0 until the
 * move has worked and again after a failed set-up, so later checks refuse.
 */
#include "tests/discovery/PrivateNetwork.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace privatenet {

namespace {

ino_t gHostNamespace = 0;
ino_t gOwnNamespace = 0;

// Reads errno, so it has to be called before anything else can change it.
QString SystemError(const char* call)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(call), QString::fromLocal8Bit(std::strerror(errno)));
}

// The network namespace of the calling thread.
bool CurrentNamespace(ino_t* inode, QString* why)
{
    struct stat info { };
    // A network namespace belongs to a thread; /proc/self would show that of the main thread
    // instead.
    if (::stat("/proc/thread-self/ns/net", &info) != 0) {
        *why = SystemError("stat /proc/thread-self/ns/net");
        return false;
    }
    *inode = info.st_ino;
    return true;
}

// Runs "ip <args>", waiting for it; true on exit code 0.
bool Spawn(const QStringList& args, QString* why)
{
    std::vector<std::string> words{"ip"};
    for (const QString& arg : args)
        words.push_back(arg.toStdString());
    // argv points into the strings of words, so words must be complete first: growing it later
    // could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int error = ::posix_spawnp(&child, "ip", nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns the error number and need not set errno, so SystemError() would not do
    // here.
    if (error != 0) {
        *why = QStringLiteral("cannot run ip (iproute2): %1").arg(QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        // A signal can interrupt the wait; giving up then would leave the child unreaped and its
        // result unknown.
        if (errno != EINTR) {
            *why = SystemError("waitpid");
            return false;
        }
    }
    // A child killed by a signal fails too. The message shows the raw wait status, so exit code 2
    // reads as 512.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = QStringLiteral("\"ip %1\" failed (status %2)").arg(args.join(QLatin1Char(' '))).arg(status);
        return false;
    }
    return true;
}

}  // namespace

bool EnterPrivateNetwork(QString* why)
{
    QString reason;
    if (!CurrentNamespace(&gHostNamespace, &reason)) {
        *why = reason;
        return false;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        *why =
            SystemError("unshare(CLONE_NEWNET)") + QStringLiteral(" (a network namespace needs root or CAP_SYS_ADMIN)");
        return false;
    }
    ino_t own = 0;
    if (!CurrentNamespace(&own, &reason)) {
        *why = reason;
        return false;
    }
    if (own == gHostNamespace) {
        *why = QStringLiteral("unshare(CLONE_NEWNET) left the program in its old network namespace");
        return false;
    }
    // Set before the check, which refuses while it is 0.
    gOwnNamespace = own;
    if (!InPrivateNetwork(&reason)) {
        gOwnNamespace = 0;
        *why = reason;
        return false;
    }
    // The interface comes up first, since a route can't be added through one that is down.
    if (!Spawn({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}, &reason)
        || !Spawn({QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("broadcast"),
                   QStringLiteral("255.255.255.255"), QStringLiteral("dev"), QStringLiteral("lo"),
                   QStringLiteral("src"), QStringLiteral("127.0.0.1")},
                  &reason)) {
        gOwnNamespace = 0;
        *why = reason;
        return false;
    }
    return true;
}

bool InPrivateNetwork(QString* why)
{
    if (gOwnNamespace == 0) {
        *why = QStringLiteral("the program has not made a network namespace of its own");
        return false;
    }
    ino_t current = 0;
    if (!CurrentNamespace(&current, why))
        return false;
    if (current != gOwnNamespace || current == gHostNamespace) {
        *why = QStringLiteral("the calling thread is not in the network namespace the program made");
        return false;
    }
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) {
        *why = SystemError("if_nameindex");
        return false;
    }
    QStringList interfaces;
    // The list ends with an entry whose index is 0 and whose name is null.
    for (struct if_nameindex* item = names; item->if_index != 0 && item->if_name != nullptr; ++item)
        interfaces << QString::fromLocal8Bit(item->if_name);
    ::if_freenameindex(names);
    if (interfaces != QStringList{QStringLiteral("lo")}) {
        *why =
            QStringLiteral("the namespace holds other interfaces than lo: %1").arg(interfaces.join(QLatin1Char(' ')));
        return false;
    }
    return true;
}

bool RunIp(const QStringList& args, QString* why)
{
    if (!InPrivateNetwork(why))
        return false;
    return Spawn(args, why);
}

}  // namespace privatenet
