/*
 * Checks three conversions around Winsock error numbers: a number to its English text, an errno
 * value to a number, and a Qt socket error to a number. Each check is a pair of slots: the _data
 * slot fills a table, and Qt Test runs the slot with the plain name once per row. The rows share
 * no state, so one can run alone.
 */
#include "platform/WinsockError.h"

#include <QtTest>

#include <cerrno>

using platform::WinsockErrorFromErrno;
using platform::WinsockErrorFromQt;
using platform::WinsockErrorText;

class TestWinsockError : public QObject {
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void fromErrno_data();
    void fromErrno();
    void fromQt_data();
    void fromQt();
};

void TestWinsockError::text_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0 << "No Error";
    QTest::newRow("10053") << 10053 << "Connection aborted";
    QTest::newRow("10054") << 10054 << "Connection reset by peer";
    QTest::newRow("10057") << 10057 << "Socket is not connected";
    QTest::newRow("10060") << 10060 << "Connection timed out";
    QTest::newRow("10061") << 10061 << "Connection refused";
    QTest::newRow("11001") << 11001 << "Host not found";
    // Numbers without a text of their own share one fallback text. 0 is not among them: it has its
    // own row, "No Error".
    QTest::newRow("unknown -1") << -1 << "Not a Winsock error";
    QTest::newRow("unknown 1") << 1 << "Not a Winsock error";
    QTest::newRow("unknown 10000") << 10000 << "Not a Winsock error";
    QTest::newRow("unknown 10066") << 10066 << "Not a Winsock error";
    QTest::newRow("unknown 99999") << 99999 << "Not a Winsock error";
}

void TestWinsockError::text()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(WinsockErrorText(code), text);
}

void TestWinsockError::fromErrno_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("code");

    QTest::newRow("none") << 0 << 0;
    QTest::newRow("ECONNREFUSED") << int(ECONNREFUSED) << 10061;
    QTest::newRow("ECONNRESET") << int(ECONNRESET) << 10054;
    // EPIPE gives the same 10054 as ECONNRESET, so a code cannot be turned back into one errno.
    QTest::newRow("EPIPE") << int(EPIPE) << 10054;
    QTest::newRow("ECONNABORTED") << int(ECONNABORTED) << 10053;
    QTest::newRow("ETIMEDOUT") << int(ETIMEDOUT) << 10060;
    QTest::newRow("ENOTCONN") << int(ENOTCONN) << 10057;
    QTest::newRow("ENETUNREACH") << int(ENETUNREACH) << 10051;
    QTest::newRow("EHOSTUNREACH") << int(EHOSTUNREACH) << 10065;
    // An errno with no row of its own kind, here ENOENT, becomes 10022 and not 0, so it does not
    // read as "No Error".
    QTest::newRow("unrelated errno") << int(ENOENT) << 10022;
}

void TestWinsockError::fromErrno()
{
    QFETCH(int, error);
    QFETCH(int, code);
    QCOMPARE(WinsockErrorFromErrno(error), code);
}

void TestWinsockError::fromQt_data()
{
    // The column type must be the very type QFETCH names in fromQt(), or Qt Test stops the run.
    QTest::addColumn<QAbstractSocket::SocketError>("error");
    QTest::addColumn<int>("code");

    QTest::newRow("refused") << QAbstractSocket::ConnectionRefusedError << 10061;
    QTest::newRow("remote closed") << QAbstractSocket::RemoteHostClosedError << 10054;
    QTest::newRow("host not found") << QAbstractSocket::HostNotFoundError << 11001;
    QTest::newRow("timeout") << QAbstractSocket::SocketTimeoutError << 10060;
    QTest::newRow("address in use") << QAbstractSocket::AddressInUseError << 10048;
}

void TestWinsockError::fromQt()
{
    QFETCH(QAbstractSocket::SocketError, error);
    QFETCH(int, code);
    QCOMPARE(WinsockErrorFromQt(error), code);
}

QTEST_GUILESS_MAIN(TestWinsockError)
#include "tst_winsock_error.moc"
