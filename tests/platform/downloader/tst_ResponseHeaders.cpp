/*
 * Tests the header helpers with Qt's table-driven style: ParseContentRange splits a Content-Range
 * value into first, last and total, ParseHeaderLine feeds one raw line at a time into a
 * TResponseHeaders record, and IsPlainBody judges that record. Each _data slot declares named
 * columns and adds rows, and the slot of the same name reads them with QFETCH. The record test
 * shows that a new status line clears the fields left by the previous response.
 */
#include "ResponseHeaders.h"

#include <QByteArrayList>
#include <QTest>

using namespace MultiDownLoader;

// The header fields the downloader acts on, read from what servers actually send and
// from what a broken or hostile one might.
class TestResponseHeaders : public QObject
{
    Q_OBJECT

private slots:
    void contentRange_data()
    {
        // Rows that expect failure still fill first, last and total with zeros, because every row
        // needs every column; contentRange reads them only when ok is true.
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<qint64>("last");
        QTest::addColumn<qint64>("total");
        QTest::newRow("plain") << QByteArray("bytes 100-199/1000") << true << qint64(100)
                               << qint64(199) << qint64(1000);
        // A "*" total is reported as -1, which marks an unknown total.
        QTest::newRow("unknown total")
            << QByteArray("bytes 0-9/*") << true << qint64(0) << qint64(9) << qint64(-1);
        QTest::newRow("unit in capitals, blanks around")
            << QByteArray("  BYTES 0-0/1 ") << true << qint64(0) << qint64(0) << qint64(1);
        // The last position is one below the largest qint64 and the total is the largest, so last
        // < total still holds at the top of the range. One more on the total overflows, as the
        // "overflowing number" row shows.
        QTest::newRow("largest position")
            << QByteArray("bytes 0-9223372036854775806/"
                          "9223372036854775807")
            << true << qint64(0) << qint64(9223372036854775806) << qint64(9223372036854775807);
        // A negative total would read as "*", a signed number as a position.
        QTest::newRow("negative total")
            << QByteArray("bytes 0-199/-199") << false << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("total of minus one")
            << QByteArray("bytes 0-9/-1") << false << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("plus sign")
            << QByteArray("bytes +0-9/10") << false << qint64(0) << qint64(0) << qint64(0);
        // With total 50 the positions run 0 to 49, so 99 is refused here and 50 is refused in the
        // next row.
        QTest::newRow("last byte past the total")
            << QByteArray("bytes 0-99/50") << false << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("last byte at the total")
            << QByteArray("bytes 0-50/50") << false << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("reversed") << QByteArray("bytes 9-0/10") << false << qint64(0) << qint64(0)
                                  << qint64(0);
        QTest::newRow("overflowing number") << QByteArray("bytes 0-9/9223372036854775808") << false
                                            << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("blank inside a number")
            << QByteArray("bytes 0-9/1 0") << false << qint64(0) << qint64(0) << qint64(0);
        // The form a 416 reply uses, with no range at all, gives no usable first and last.
        QTest::newRow("unsatisfied form")
            << QByteArray("bytes */1000") << false << qint64(0) << qint64(0) << qint64(0);
        QTest::newRow("other unit")
            << QByteArray("items 0-9/10") << false << qint64(0) << qint64(0) << qint64(0);
    }
    void contentRange()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, ok);
        // Seeded with -7 so that a parser that returned true without writing an output would fail
        // the comparisons below.
        qint64 First = -7;
        qint64 Last = -7;
        qint64 Total = -7;
        QCOMPARE(ParseContentRange(value, First, Last, Total), ok);
        if (ok) {
            QFETCH(qint64, first);
            QFETCH(qint64, last);
            QFETCH(qint64, total);
            QCOMPARE(First, first);
            QCOMPARE(Last, last);
            QCOMPARE(Total, total);
        }
    }

    void contentLength_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<qint64>("length");
        QTest::newRow("plain") << QByteArray("Content-Length: 4096\r\n") << qint64(4096);
        QTest::newRow("any case, no blank") << QByteArray("content-LENGTH:0\r\n") << qint64(0);
        // -1 is the value a record keeps when no usable length was read, as the reset test also
        // shows.
        QTest::newRow("negative") << QByteArray("Content-Length: -5\r\n") << qint64(-1);
        QTest::newRow("plus sign") << QByteArray("Content-Length: +5\r\n") << qint64(-1);
        // A list of equal values is refused rather than collapsed into one.
        QTest::newRow("two values") << QByteArray("Content-Length: 5, 5\r\n") << qint64(-1);
        QTest::newRow("overflowing")
            << QByteArray("Content-Length: 9223372036854775808\r\n") << qint64(-1);
    }
    void contentLength()
    {
        QFETCH(QByteArray, line);
        QFETCH(qint64, length);
        // A fresh record for each row, with no status line before the Content-Length line.
        TResponseHeaders H;
        ParseHeaderLine(line, H);
        QCOMPARE(H.ContentLength, length);
    }

    void aNewResponseForgetsTheLastOne()
    {
        TResponseHeaders H;
        // The blank line that closes this head is what the Ended check below relies on.
        for (const char* Line :
             {"HTTP/1.1 302 Found\r\n", "ETag: \"old\"\r\n", "Content-Length: 0\r\n",
              "Content-Range: bytes 0-0/1\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"})
            ParseHeaderLine(Line, H);
        QVERIFY(H.Chunked);
        QVERIFY(H.Ended);
        // A second status line with no blank line after it. Ended being false afterwards shows
        // that the status line itself reset the record.
        for (const char* Line : {"HTTP/1.1 206 Partial Content\r\n",
                                 "Last-Modified: Tue, 02 Jan 2024 10:00:00 GMT\r\n"})
            ParseHeaderLine(Line, H);
        QVERIFY(H.ETag.isEmpty());
        QVERIFY(H.ContentRange.isEmpty());
        QCOMPARE(H.ContentLength, qint64(-1));
        QVERIFY(!H.Chunked);
        QVERIFY(!H.Ended);
        QCOMPARE(H.LastModified, QByteArray("Tue, 02 Jan 2024 10:00:00 GMT"));
    }

    // Only the file's own bytes may be saved as the file.
    void plainBody_data()
    {
        QTest::addColumn<QByteArrayList>("lines");
        QTest::addColumn<bool>("plain");
        // Chunked transfer framing still counts as plain, while any coding other than identity, in
        // any field or in any list position, does not.
        QTest::newRow("no coding") << QByteArrayList{"Content-Length: 5"} << true;
        QTest::newRow("identity, any case") << QByteArrayList{"Content-Encoding: Identity"} << true;
        QTest::newRow("chunked") << QByteArrayList{"Transfer-Encoding: chunked"} << true;
        QTest::newRow("gzip") << QByteArrayList{"Content-Encoding: gzip"} << false;
        QTest::newRow("deflate among others")
            << QByteArrayList{"Content-Encoding: identity, deflate"} << false;
        // A second field cannot hide what the first one names.
        QTest::newRow("gzip, then identity")
            << QByteArrayList{"Content-Encoding: gzip", "Content-Encoding: identity"} << false;
        QTest::newRow("compressed in transfer")
            << QByteArrayList{"Transfer-Encoding: gzip, chunked"} << false;
    }
    void plainBody()
    {
        QFETCH(QByteArrayList, lines);
        QFETCH(bool, plain);
        TResponseHeaders H;
        // The status line first starts a new response, as on the wire.
        ParseHeaderLine("HTTP/1.1 200 OK\r\n", H);
        for (const QByteArray& Line : lines)
            ParseHeaderLine(Line + "\r\n", H);
        QCOMPARE(IsPlainBody(H), plain);
    }
};

// Only parsing functions are called, so no application object is needed.
QTEST_APPLESS_MAIN(TestResponseHeaders)
#include "tst_ResponseHeaders.moc"
