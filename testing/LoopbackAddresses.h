#pragma once

// Loopback addresses for test programs, benchmarks and anything else that runs
// a simulated dock or a server on this machine.
//
// The dock's ports are fixed (5004 control, 5005 user data), so two simulated
// docks cannot share an address, and test programs run side by side
// (ctest -j). Every process that listens on loopback takes its addresses from
// here and from nowhere else:
//
//     const QHostAddress address = testing::NextLoopbackAddress();  // a fresh one
//     if (!simulator.start(address))
//         testing::ListenFailed(address, simulator.errorString());  // stops the program, saying why
//
// (StartOnLoopback() in testing/LinkRig.h does both for a simulated dock.)
//
// On first use the process claims a block of addresses of its own,
// 127.<100 + n>.0.0/16, by holding an exclusive lock (flock) on
// /tmp/kv5-loopback-<n>.lock for as long as it runs; the system drops the lock
// when the process ends, however it ends. No two processes running at once get
// the same block, so nothing one of them starts can be reached by the other.
// When every block is taken, the program stops with a message.
//
// Within the block:
//   LoopbackAddress(k)     127.B.0.k, k = 1..254: an address a test names by
//                          number and may come back to;
//   NextLoopbackAddress()  127.B.1.1, 127.B.1.2, ...: a fresh address on every
//                          call, never handed out before in this process (a
//                          new simulator per test, so that nothing left of an
//                          earlier test's connections reaches it).

#include <QHostAddress>
#include <QString>

namespace testing {

inline constexpr int kLoopbackBlocks = 100;
inline constexpr int kFirstLoopbackBlock = 100;

// 127.B.0.k; k outside 1..254 stops the program.
QHostAddress LoopbackAddress(int k);

// A fresh address of this process's block; stops the program when the block
// (64,516 addresses) is used up.
QHostAddress NextLoopbackAddress();

// This process's block, "127.B.0.0/16", for messages.
QString LoopbackBlock();

// "Cannot listen on <address> (this process's loopback block is ...): <error>",
// for a test that reports a failed listen itself (QVERIFY2).
QString ListenError(const QHostAddress& address, const QString& error);

// Stops the program with a message naming the address, the process's block
// and the error: for a server or simulator that cannot listen on an address
// it was given. Use it wherever a listen fails; a test that went on would only
// fail later, somewhere that does not say why.
[[noreturn]] void ListenFailed(const QHostAddress& address, const QString& error);

}  // namespace testing
