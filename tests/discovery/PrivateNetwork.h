#pragma once

// A network of the test program's own, for tests that broadcast.
//
// EnterPrivateNetwork() moves the program into a new network namespace that it
// makes itself (unshare(CLONE_NEWNET), which needs root or CAP_SYS_ADMIN),
// brings its loopback interface up and routes the limited broadcast address
// 255.255.255.255 onto it (from 127.0.0.1). The namespace has no other
// interface, so whatever the program sends, broadcasts included, stays inside
// it and ends when the program ends. Call it first thing in main(), before
// QCoreApplication or anything else starts a thread: later threads are made
// from the main thread and so share its namespace.
//
// InPrivateNetwork() checks, before each broadcast, that the calling thread is
// still in that namespace and that it still holds nothing but "lo".

#include <QString>
#include <QStringList>

namespace privatenet {

// Exit code of a test program that cannot make its network (CTest SKIP_RETURN_CODE).
inline constexpr int kSkipExitCode = 77;

// True once the program is in a namespace of its own, set up as above;
// otherwise false with the reason in *why (the program has not moved, or has
// moved into a namespace that it then leaves unused).
bool EnterPrivateNetwork(QString* why);

// True when the calling thread is in the namespace EnterPrivateNetwork() made
// and that namespace has no interface but "lo"; otherwise false with the reason.
bool InPrivateNetwork(QString* why);

// Runs "ip <args>" (iproute2) in the namespace; true when it exits with 0.
// Refuses (false) outside the namespace.
bool RunIp(const QStringList& args, QString* why);

}  // namespace privatenet
