/*
 * Checks the packing-list XML binding, the reader that summarises a packing list on disk, the
 * per-file checksum lists and the worker thread that downloads and parses a packing list. Each
 * data slot builds rows and its twin slot fetches them and compares outcomes. Vpl and File
 * assemble packing-list text, Capture turns the binding's exceptions into a short error-kind word,
 * and RunVpl starts a TVPL worker and pumps the event loop until it terminates. Fetch tests serve
 * canned or hand-written replies through TTestServer and TRawServer, one server per test.
 */
#include "FetchVPL.h"
#include "TestServer.h"
#include "VPLWrapper.h"
#include "VPL_XmlBinding.h"
#include "VplChecksums.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QStringConverter>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>

#include <atomic>
#include <functional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace TestSupport;

namespace {

// A packing list around the given "File" elements (or a whole "FileList" part
// when AFileList is set).
QString Vpl(const QString& AFiles, const QString& AVariantExtra = {})
{
    // The identification values in this header are what localSummaryCarriesTheVariant and the
    // fetch rows expect back. AVariantExtra lands between VariantVersion and FileList, and AFiles
    // goes inside FileList unchanged, so a caller may pass any markup there.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                          "<VariantPackingList>\n"
                          " <Tracking><OriginalFileName>x.vpl</OriginalFileName></Tracking>\n"
                          " <Variant>\n"
                          "  <VariantIdentification>\n"
                          "   <Description>RM-1141 Lumia 640 LTE</Description>\n"
                          "   <TypeDesignator>RM-1141</TypeDesignator>\n"
                          "   <ProductCode>059X4S7</ProductCode>\n"
                          "   <VariantGroup>EURO</VariantGroup>\n"
                          "  </VariantIdentification>\n"
                          "  <SwVersion>02177.00000.15184.36002</SwVersion>\n"
                          "  <VariantVersion>12.4</VariantVersion>\n") +
           AVariantExtra + QStringLiteral("  <FileList>\n") + AFiles +
           QStringLiteral("  </FileList>\n </Variant>\n</VariantPackingList>\n");
}

// Builds one "File" entry whose FileType is always Flash; the row's subtype is what the summary
// later reports as the file's type.
QString File(const QString& AName, const QString& AOptional, const QString& ACrc = {},
             const QString& ASubType = QStringLiteral("Core"))
{
    // A null AOptional leaves the element out, while a non-null empty string, such as the ""
    // passed by the fetch rows, writes an empty Optional element. The two cases read differently
    // only if the reader tells a missing element from an empty one.
    QString Optional =
        AOptional.isNull() ? QString() : QStringLiteral("<Optional>%1</Optional>").arg(AOptional);
    // The four-argument arg fills %1 to %4 in one pass, so a value holding "%2" is not substituted
    // again. Values are inserted unescaped: a Crc of "<v>1</v>" becomes a child element, which the
    // failure rows rely on.
    return QStringLiteral("   <File><Name>%1</Name><FileType>Flash</FileType>"
                          "<FileSubType>%2</FileSubType><Signed>true</Signed>%3<Crc>%4</Crc>"
                          "<FlashImage><Version>1</Version><RofsIndex>0</RofsIndex></FlashImage>"
                          "</File>\n")
        .arg(AName, ASubType, Optional, ACrc);
}

// Runs one read against a bound document and reports the text or the error kind.
struct TOutcome
{
    // Stays empty when the read threw.
    QString Value;
    QString Error; // "parse", "root", "text", "convert", "index" or empty
    // The exception's full message, which the tests search for reasons, positions and paths.
    QString Message;
};

// Only the five binding exception types are caught; any other exception leaves this helper and
// fails the running test. When nothing is thrown, Error stays empty, which data rows express as an
// empty or null string.
TOutcome Capture(const std::function<QString()>& ARead)
{
    TOutcome O;
    try {
        O.Value = ARead();
    } catch (const EXmlParseError& E) {
        O.Error = QStringLiteral("parse");
        O.Message = E.Message();
    } catch (const EXmlRootError& E) {
        O.Error = QStringLiteral("root");
        O.Message = E.Message();
    } catch (const EXmlNotTextError& E) {
        O.Error = QStringLiteral("text");
        O.Message = E.Message();
    } catch (const EXmlConvertError& E) {
        O.Error = QStringLiteral("convert");
        O.Message = E.Message();
    } catch (const EXmlIndexError& E) {
        O.Error = QStringLiteral("index");
        O.Message = E.Message();
    }
    return O;
}

// Reads the field of the first "File" of a packing list made of AFileBody.
QString ReadFileField(const QString& AFileBody, const QString& AField)
{
    // Wraps the body in the shortest path the binding walks, so rows only spell out the inside of
    // one File.
    TXMLDocument Doc;
    Doc.SetXML(QStringLiteral("<VariantPackingList><Variant><FileList><File>") + AFileBody +
               QStringLiteral("</File></FileList></Variant></VariantPackingList>"));
    // File(0) is the first File item of the list.
    const IXMLFileType F = BindVariantPackingList(Doc).Variant().FileList().File(0);
    if (AField == QLatin1String("Name"))
        return F.Name();
    if (AField == QLatin1String("Optional"))
        return F.Optional();
    if (AField == QLatin1String("Crc"))
        return F.Crc();
    if (AField == QLatin1String("FileSubType"))
        return F.FileSubType();
    // The integer read is turned back into text so every row compares a string; a failing
    // conversion throws before QString::number is reached.
    if (AField == QLatin1String("RofsIndex"))
        return QString::number(F.FlashImage().RofsIndex());
    if (AField == QLatin1String("Version"))
        return F.FlashImage().Version();
    // No row asks for another field, so this text never matches an expected value.
    return QStringLiteral("unknown field");
}

// A failing QVERIFY2 or QCOMPARE here records the failure and returns from this helper only; the
// calling test goes on.
void WriteFile(const QString& APath, const QByteArray& AData)
{
    QFile F(APath);
    QVERIFY2(F.open(QIODevice::WriteOnly), qPrintable(APath));
    QCOMPARE(F.write(AData), AData.size());
}

// What the owner of a finished TVPL copies in its completion handler.
struct TFetchResult
{
    // Every status text the worker emitted, in the order received.
    QStringList Statuses;
    // The -1 defaults mark values the completion handler never filled, which happens for every
    // field but Response when the fetch does not succeed, and for all of them on a timeout.
    int Response = -1;
    QString ProductType;
    int MandatoryCount = -1;
    // Same layout as the local summary tests, so both parts can share expected strings.
    QStringList Files; // "name|type|mandatory|crc"
};

// Builds a TVPL with true as its first argument, so it only runs after Start;
// SetFreeOnTerminate(true) means the test never deletes it. Window is the context object for both
// connections, so the handlers run on this thread, inside processEvents below.
TFetchResult RunVpl(const QString& AUrl, const TEndpoints& AEndpoints)
{
    TFetchResult Result;
    QObject Window;
    bool Done = false;
    auto* Worker = new TVPL(true, AUrl, AEndpoints);
    Worker->SetFreeOnTerminate(true);
    // The blocking queued connection makes the worker thread wait until each status has been
    // appended on this thread, so Statuses keeps the worker's order and is never written from two
    // threads.
    QObject::connect(
        Worker, &TVPL::OnStatus, &Window, [&](const QString& T) { Result.Statuses << T; },
        Qt::BlockingQueuedConnection);
    // Reads the outcome from the worker passed as Sender; the summary is only read on vrSuccess,
    // so failing rows keep ProductType empty and MandatoryCount at -1.
    QObject::connect(Worker, &TWorkerThread::OnTerminate, &Window, [&](QObject* Sender) {
        const auto* W = static_cast<TVPL*>(Sender);
        Result.Response = W->FetchResponse();
        if (W->FetchResponse() == vrSuccess) {
            Result.ProductType = W->VPLInfo().ProductType();
            Result.MandatoryCount = W->VPLInfo().MandatoryFilesCount();
            for (const auto& F : W->VPLInfo().FilesList())
                Result.Files << QStringLiteral("%1|%2|%3|%4")
                                    .arg(F->Filename(), F->FileType(), F->Mandatory() ? "M" : "-",
                                         F->FCRC);
        }
        Done = true;
    });
    Worker->Start();
    QElapsedTimer Timer;
    Timer.start();
    // Pumps events in 20 ms slices for at most 20 s; if the worker never terminates, the defaults
    // of Result are returned and the comparisons fail.
    while (!Done && Timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return Result;
}

// The fetch tests expect exactly these three status texts, Downloading, Parsing, then Completed or
// Failed, including on a failed download.
const QString Downloading = QStringLiteral("Downloading Variant Packing List...");
const QString Parsing = QStringLiteral("Parsing Variant Packing List...");
const QString Completed = QStringLiteral("Parsing Variant Packing List successfully completed");
const QString Failed = QStringLiteral("Error occurred while fetching Variant Packing List");

} // namespace

// Slots run in declaration order; each test makes its own documents, temporary folders and
// servers, so no state carries over between them.
class TestVpl : public QObject
{
    Q_OBJECT

private slots:
    // --- document model -----------------------------------------------------

    void bindingRefusesWhatIsNoPackingList_data()
    {
        // Columns are the text to bind, the expected error kind and a piece of the expected
        // message. Text that is not well-formed gives "parse"; well-formed text whose root is not
        // exactly VariantPackingList gives "root".
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("inMessage");
        QTest::newRow("tags mismatch") << "<VariantPackingList>\n<Variant></Variantx>"
                                       << "parse"
                                       << "line 2";
        QTest::newRow("unclosed root") << "<VariantPackingList><Variant/>"
                                       << "parse"
                                       << "offset";
        QTest::newRow("plain text") << "404 page not found"
                                    << "parse"
                                    << "line 1";
        QTest::newRow("declaration only") << "<?xml version=\"1.0\"?>"
                                          << "parse"
                                          << "No document element";
        // Text before the root is refused too, so an error page that merely contains a packing
        // list is not accepted.
        QTest::newRow("text before the root") << "Not Found<VariantPackingList/>"
                                              << "parse"
                                              << "outside the root";
        QTest::newRow("text after the root") << "<VariantPackingList/>\n</html>"
                                             << "parse"
                                             << "line 2";
        // A declaration is only allowed at the very start of the text.
        QTest::newRow("late declaration") << "<VariantPackingList/><?xml version=\"1.0\"?>"
                                          << "parse"
                                          << "declaration";
        QTest::newRow("two roots") << "<VariantPackingList/><VariantPackingList/>"
                                   << "parse"
                                   << "line 1";
        // What a lenient reader would let through; the reason and the position are
        // the reader's.
        QTest::newRow("undefined entity")
            << "<VariantPackingList>\n<Name>&nbsp;</Name></VariantPackingList>"
            << "parse"
            << "Entity 'nbsp' not declared. at line 2, column 12 (offset 32)";
        QTest::newRow("bare ampersand")
            << "<VariantPackingList>\n<Name>a & b</Name></VariantPackingList>"
            << "parse"
            << "at line 2, column 10";
        QTest::newRow("less-than in an attribute")
            << "<VariantPackingList>\n<Name x=\"<\"/></VariantPackingList>"
            << "parse"
            << "at line 2, column 10";
        QTest::newRow("duplicate attribute")
            << "<VariantPackingList>\n<Name x=\"1\" x=\"2\"/></VariantPackingList>"
            << "parse"
            << "Attribute 'x' redefined. at line 2";
        QTest::newRow("control character")
            << "<VariantPackingList>\n<Name>a\x01</Name></VariantPackingList>"
            << "parse"
            << "at line 2, column 8";
        QTest::newRow("control character reference")
            << "<VariantPackingList>\n<Name>&#1;</Name></VariantPackingList>"
            << "parse"
            << "at line 2, column 10";
        QTest::newRow("]]> in text")
            << "<VariantPackingList>\n<Name>a]]>b</Name></VariantPackingList>"
            << "parse"
            << "']]>' not allowed in content. at line 2";
        // A well-formed page parses, then fails on the root check; the message quotes the root
        // name found.
        QTest::newRow("html error page")
            << "<html><head><title>Not Found</title></head><body>404</body></html>"
            << "root"
            << "\"html\"";
        QTest::newRow("other root") << "<PackingList><Variant/></PackingList>"
                                    << "root"
                                    << "\"PackingList\"";
        // The root name is compared case-sensitively and with any prefix included, unlike child
        // elements, which are found by local name.
        QTest::newRow("root differs in case") << "<variantpackinglist/>"
                                              << "root"
                                              << "\"variantpackinglist\"";
        QTest::newRow("prefixed root") << "<v:VariantPackingList xmlns:v=\"urn:v\"/>"
                                       << "root"
                                       << "\"v:VariantPackingList\"";
    }
    // Binding alone, without reading any value, is enough to raise both error kinds.
    void bindingRefusesWhatIsNoPackingList()
    {
        QFETCH(QString, xml);
        QFETCH(QString, error);
        QFETCH(QString, inMessage);
        const TOutcome O = Capture([&] {
            TXMLDocument Doc;
            Doc.SetXML(xml);
            BindVariantPackingList(Doc);
            return QString();
        });
        QCOMPARE(O.Error, error);
        QVERIFY2(O.Message.contains(inMessage), qPrintable(O.Message));
    }

    // The mismatched end tag sits on the third line. The first two lines hold 21 and 12
    // characters, so the third starts at offset 33 and any error there has an offset above 20.
    void parseErrorCarriesReasonAndPosition()
    {
        TXMLDocument Doc;
        Doc.SetXML(QStringLiteral("<VariantPackingList>\n  <Variant>\n  </Varaint>\n"));
        try {
            BindVariantPackingList(Doc);
            QFAIL("no error");
        } catch (const EXmlParseError& E) {
            QCOMPARE(E.Reason(), QStringLiteral("Start-end tags mismatch"));
            QCOMPARE(E.Line(), 3);
            QVERIFY(E.Column() > 1);
            QVERIFY(E.Offset() > 20);
            QVERIFY2(E.Message().contains(E.Reason()), E.what());
        }
        // A document whose text failed to parse is left inactive.
        QVERIFY(!Doc.Active());
    }

    void hostileDocumentsAreRefusedQuickly_data()
    {
        QTest::addColumn<QString>("xml");
        // Builds nested entities: lol1 holds ten references to lol, and each lolN ten references
        // to lol(N-1). Fully expanded, lol9 would be 10^9 copies of "lol", about three billion
        // characters, so the row only passes quickly if the declarations are refused before any
        // expansion.
        QString Laughs = QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE VariantPackingList [\n"
                                        " <!ENTITY lol \"lol\">\n");
        for (int I = 1; I <= 9; ++I)
            Laughs += QStringLiteral(" <!ENTITY lol%1 \"%2\">\n")
                          .arg(I)
                          .arg(QStringLiteral("&lol%1;")
                                   .arg(I == 1 ? QString() : QString::number(I - 1))
                                   .repeated(10));
        Laughs += QStringLiteral("]>\n<VariantPackingList><Variant><VariantIdentification>"
                                 "<TypeDesignator>&lol9;</TypeDesignator>"
                                 "</VariantIdentification></Variant></VariantPackingList>");
        QTest::newRow("billion laughs") << Laughs;
        // The arg call puts the literal "%SECRET%" into the entity's file URL; the test slot later
        // swaps it for the path of a real file.
        QTest::newRow("external entity")
            << QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE VariantPackingList [\n"
                              " <!ENTITY secret SYSTEM \"file://%1\">\n]>\n"
                              "<VariantPackingList><Variant><VariantIdentification>"
                              "<TypeDesignator>&secret;</TypeDesignator>"
                              "</VariantIdentification></Variant></VariantPackingList>")
                   .arg(QStringLiteral("%SECRET%"));
        // The same file named as an external DTD rather than an entity.
        QTest::newRow("external DTD")
            << QStringLiteral("<!DOCTYPE VariantPackingList SYSTEM \"file://%SECRET%\">"
                              "<VariantPackingList/>");
    }
    void hostileDocumentsAreRefusedQuickly()
    {
        QFETCH(QString, xml);
        // The secret file exists so that any reading of it would be seen in the value or the
        // message.
        QTemporaryDir Dir;
        const QString Secret = Dir.filePath(QStringLiteral("secret.txt"));
        WriteFile(Secret, "TOP-SECRET");
        xml.replace(QStringLiteral("%SECRET%"), Secret);

        const TOutcome O = Capture([&] {
            TXMLDocument Doc;
            Doc.SetXML(xml);
            return BindVariantPackingList(Doc).Variant().VariantIdentification().TypeDesignator();
        });
        // All three rows must fail at parse time with a message about the document type, so
        // neither an expansion nor a file read happens; the secret text must not appear in the
        // message.
        QCOMPARE(O.Error, QStringLiteral("parse"));
        QVERIFY2(O.Message.contains(QStringLiteral("Document type")), qPrintable(O.Message));
        QVERIFY(!O.Message.contains(QStringLiteral("TOP-SECRET")));

        // The same from a file on disk.
        const QString Path = Dir.filePath(QStringLiteral("hostile.vpl"));
        // The same bytes go through the reader for files on disk, which must refuse them the same
        // way.
        WriteFile(Path, xml.toUtf8());
        const TOutcome FromFile = Capture([&] {
            VPLWrapper::TFirmwareValidation Reader(Path);
            return Reader.GetFirmwareInformation()->ProductType();
        });
        QCOMPARE(FromFile.Error, QStringLiteral("parse"));
    }

    void valueReads_data()
    {
        // Columns are the File body, the field to read, the expected text and the expected error
        // kind; the value is only compared when no error is expected.
        QTest::addColumn<QString>("fileBody");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");

        // A null string, which compares equal to the empty Error of a successful read.
        const QString Ok;
        QTest::newRow("no Optional") << "<Name>a</Name>"
                                     << "Optional"
                                     << "" << Ok;
        QTest::newRow("empty Optional") << "<Optional/>"
                                        << "Optional"
                                        << "" << Ok;
        // Text made only of blanks reads as empty, while blanks around other text are kept, as the
        // "blanks kept" row shows; case is never changed.
        QTest::newRow("blank Optional") << "<Optional>   </Optional>"
                                        << "Optional"
                                        << "" << Ok;
        QTest::newRow("Optional false") << "<Optional>false</Optional>"
                                        << "Optional"
                                        << "false" << Ok;
        QTest::newRow("case kept") << "<Optional>FALSE</Optional>"
                                   << "Optional"
                                   << "FALSE" << Ok;
        QTest::newRow("blanks kept") << "<Optional> false</Optional>"
                                     << "Optional"
                                     << " false" << Ok;
        QTest::newRow("first of two Names") << "<Name>one</Name><Name>two</Name>"
                                            << "Name"
                                            << "one" << Ok;
        // Child elements are matched by local name, so the prefix and its namespace are ignored.
        QTest::newRow("prefixed name found by local name")
            << "<p:Name xmlns:p=\"urn:p\">pref.bin</p:Name>"
            << "Name"
            << "pref.bin" << Ok;
        QTest::newRow("name is case-sensitive") << "<name>lower.bin</name>"
                                                << "Name"
                                                << "" << Ok;
        QTest::newRow("FileSubType, not FileType")
            << "<FileType>Flash</FileType><FileSubType>Rofs2</FileSubType>"
            << "FileSubType"
            << "Rofs2" << Ok;
        QTest::newRow("escapes decoded") << "<Name>a&amp;b&#x41;</Name>"
                                         << "Name"
                                         << "a&bA" << Ok;
        QTest::newRow("leading U+FEFF kept") << QStringLiteral("<Name>\uFEFFa.bin</Name>") << "Name"
                                             << QStringLiteral("\uFEFFa.bin") << Ok;
        QTest::newRow("CDATA") << "<Crc><![CDATA[0x<1234>]]></Crc>"
                               << "Crc"
                               << "0x<1234>" << Ok;
        QTest::newRow("Crc unchanged") << "<Crc>0xaBcD0012 </Crc>"
                                       << "Crc"
                                       << "0xaBcD0012 " << Ok;
        // A read expects exactly one text or CDATA node: an element, a comment, mixed text and
        // CDATA, or text split by a comment all raise the "text" error rather than joining the
        // pieces.
        QTest::newRow("Crc holding an element") << "<Crc><Value>1</Value></Crc>"
                                                << "Crc"
                                                << ""
                                                << "text";
        QTest::newRow("text and element") << "<Crc>12<b/></Crc>"
                                          << "Crc"
                                          << ""
                                          << "text";
        QTest::newRow("text around a comment") << "<Crc>12<!-- x -->34</Crc>"
                                               << "Crc"
                                               << ""
                                               << "text";
        QTest::newRow("comment alone") << "<Crc><!-- x --></Crc>"
                                       << "Crc"
                                       << ""
                                       << "text";
        QTest::newRow("text and CDATA") << "<Crc>12<![CDATA[34]]></Crc>"
                                        << "Crc"
                                        << ""
                                        << "text";
        QTest::newRow("RofsIndex") << "<FlashImage><RofsIndex>12</RofsIndex></FlashImage>"
                                   << "RofsIndex"
                                   << "12" << Ok;
        // RofsIndex reads as a 32-bit signed integer: -2147483648 is the lowest value and fits,
        // while 2147483648 is one past the highest and fails.
        QTest::newRow("negative RofsIndex")
            << "<FlashImage><RofsIndex>-2147483648</RofsIndex></FlashImage>"
            << "RofsIndex"
            << "-2147483648" << Ok;
        // An empty or missing RofsIndex does not default to zero; it raises a conversion error,
        // unlike string reads, which give empty text.
        QTest::newRow("empty RofsIndex") << "<FlashImage><RofsIndex/></FlashImage>"
                                         << "RofsIndex"
                                         << ""
                                         << "convert";
        QTest::newRow("missing RofsIndex") << "<FlashImage/>"
                                           << "RofsIndex"
                                           << ""
                                           << "convert";
        QTest::newRow("RofsIndex not a number")
            << "<FlashImage><RofsIndex>1.5</RofsIndex></FlashImage>"
            << "RofsIndex"
            << ""
            << "convert";
        QTest::newRow("RofsIndex too large")
            << "<FlashImage><RofsIndex>2147483648</RofsIndex></FlashImage>"
            << "RofsIndex"
            << ""
            << "convert";
        // A missing parent reads like a missing element: the string read returns empty text.
        QTest::newRow("missing FlashImage") << "<Name>a</Name>"
                                            << "Version"
                                            << "" << Ok;
    }
    void valueReads()
    {
        QFETCH(QString, fileBody);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, error);
        const TOutcome O = Capture([&] { return ReadFileField(fileBody, field); });
        QCOMPARE(O.Error, error);
        if (error.isEmpty())
            QCOMPARE(O.Value, value);
    }

    // Both messages name what went wrong: the element for a text error, the offending text for a
    // conversion error.
    void readErrorsNameTheirElement()
    {
        const TOutcome Text = Capture([] { return ReadFileField("<Crc><b/></Crc>", "Crc"); });
        QCOMPARE(Text.Message,
                 QStringLiteral("Element \"Crc\" does not contain a single text node"));
        const TOutcome Int = Capture([] {
            return ReadFileField("<FlashImage><RofsIndex>x1</RofsIndex></FlashImage>", "RofsIndex");
        });
        QCOMPARE(Int.Message, QStringLiteral("'x1' is not a valid integer value"));
    }

    // Reads on a bare root never throw for missing elements; strings come back empty and the list
    // has no items.
    void missingElementsReadEmpty()
    {
        TXMLDocument Doc;
        Doc.SetXML(QStringLiteral("<VariantPackingList/>"));
        const IXMLVariantPackingListType Root = BindVariantPackingList(Doc);
        QCOMPARE(Root.Tracking().Origin(), QString());
        QCOMPARE(Root.Variant().SwVersion(), QString());
        QCOMPARE(Root.Variant().VariantIdentification().TypeDesignator(), QString());
        QCOMPARE(Root.Variant().FileList().Count(), 0);
        // Reads created the elements they looked for: the same handles are found again.
        QCOMPARE(Doc.DocumentElement().child("Variant").child("FileList").type(),
                 pugi::node_element);

        // Binding a document that was never given text succeeds and gives a root named
        // VariantPackingList.
        TXMLDocument Empty; // no text at all: the binding makes the root
        const IXMLVariantPackingListType Made = BindVariantPackingList(Empty);
        QCOMPARE(Made.NodeName(), QStringLiteral("VariantPackingList"));
        QCOMPARE(Made.Variant().FileList().Count(), 0);
    }

    // Items are the File children by local name; other elements and comments in between are
    // skipped. The second item is found although it is the fourth child of FileList.
    void fileItemsSkipOtherChildren()
    {
        TXMLDocument Doc;
        Doc.SetXML(QStringLiteral("<VariantPackingList><Variant><FileList>"
                                  "<File><Name>first</Name></File>"
                                  "<Note>not an item</Note><!-- nor this -->"
                                  "<x:File xmlns:x=\"urn:x\"><Name>second</Name></x:File>"
                                  "</FileList></Variant></VariantPackingList>"));
        const IXMLFileListType Files = BindVariantPackingList(Doc).Variant().FileList();
        QCOMPARE(Files.Count(), 2);
        QCOMPARE(Files.File(0).Name(), QStringLiteral("first"));
        QCOMPARE(Files[1].Name(), QStringLiteral("second"));
        // Indices count items, and both one past the last and negative raise the "index" error.
        QCOMPARE(Capture([&] { return Files.File(2).Name(); }).Error, QStringLiteral("index"));
        QCOMPARE(Capture([&] { return Files.File(-1).Name(); }).Error, QStringLiteral("index"));
    }

    void collectionAndWriteOperations()
    {
        TXMLDocument Doc;
        Doc.SetXML(QStringLiteral("<VariantPackingList><Variant><FileList>"
                                  "<File><Name>b</Name></File><Other/>"
                                  "</FileList></Variant></VariantPackingList>"));
        const IXMLVariantType Variant = BindVariantPackingList(Doc).Variant();
        const IXMLFileListType Files = Variant.FileList();
        // Starting from [b]: Add appends c, giving b,c; Insert(0) puts a first, giving a,b,c;
        // Insert(3) equals the item count and appends d, giving a,b,c,d. The Other child does not
        // count as a position.
        Files.Add().SetName(QStringLiteral("c"));
        Files.Insert(0).SetName(QStringLiteral("a"));
        Files.Insert(3).SetName(QStringLiteral("d"));
        auto Names = [&] {
            QStringList N;
            for (qint32 I = 0; I < Files.Count(); ++I)
                N << Files.File(I).Name();
            return N.join(QLatin1Char(','));
        };
        QCOMPARE(Names(), QStringLiteral("a,b,c,d"));
        // Index 5 is past the count of 4 and raises "index"; the later a,c,d result shows it added
        // nothing.
        QCOMPARE(Capture([&] { return Files.Insert(5).Name(); }).Error, QStringLiteral("index"));

        Files.Delete(1);
        QCOMPARE(Names(), QStringLiteral("a,c,d"));
        // Remove gives the index the item had, 2 for d here, and -1 for an item of another
        // document, which leaves this list unchanged.
        QCOMPARE(Files.Remove(Files.File(2)), 2);
        QCOMPARE(Names(), QStringLiteral("a,c"));
        TXMLDocument Other;
        const IXMLFileType Foreign = BindVariantPackingList(Other).Variant().FileList().Add();
        QCOMPARE(Files.Remove(Foreign), -1);

        // Writes replace whatever the element held and read back as written.
        const IXMLFileType F = Files.File(0);
        F.SetCrc(QStringLiteral("0x00C0FFEE"));
        F.SetOptional(QStringLiteral("false"));
        F.FlashImage().SetRofsIndex(-7);
        // Text needing escapes is written and read back unchanged.
        F.FlashImage().SetVersion(QStringLiteral("v<1>&"));
        Variant.SetSwVersion(QStringLiteral("1.2"));
        Variant.VariantIdentification().SetProductCode(QStringLiteral("059X4S7"));
        QCOMPARE(F.Crc(), QStringLiteral("0x00C0FFEE"));
        QCOMPARE(F.Optional(), QStringLiteral("false"));
        QCOMPARE(F.FlashImage().RofsIndex(), -7);
        QCOMPARE(F.FlashImage().Version(), QStringLiteral("v<1>&"));
        QCOMPARE(Variant.SwVersion(), QStringLiteral("1.2"));
        QCOMPARE(Variant.VariantIdentification().ProductCode(), QStringLiteral("059X4S7"));

        TXMLDocument Nested;
        Nested.SetXML(QStringLiteral("<VariantPackingList><Tracking><Origin><a/>x</Origin></"
                                     "Tracking></VariantPackingList>"));
        const IXMLTrackingType Tracking = BindVariantPackingList(Nested).Tracking();
        // Reading mixed content fails, but writing replaces all children, so the same element then
        // reads as the written text.
        QCOMPARE(Capture([&] { return Tracking.Origin(); }).Error, QStringLiteral("text"));
        Tracking.SetOrigin(QStringLiteral("factory"));
        QCOMPARE(Tracking.Origin(), QStringLiteral("factory"));

        Files.Clear();
        QCOMPARE(Files.Count(), 0);
        // Clear removes only File items and leaves other children in place.
        QVERIFY(Files.Node().child("Other")); // not an item, so not cleared
    }

    // --- local reader -----------------------------------------------------

    void localSummary_data()
    {
        // Columns are the packing list, the expected mandatory and total counts and each file as
        // name, type, mandatory mark and CRC text.
        QTest::addColumn<QString>("xml");
        QTest::addColumn<int>("mandatory");
        QTest::addColumn<int>("total");
        QTest::addColumn<QStringList>("files");

        // Only Optional holding exactly "false" marks a file mandatory; "FALSE" and a missing
        // Optional do not. Both counts run one above what the listed files give: two mandatory
        // files give 3 and four files give 5, and an empty list gives 1 and 1.
        QTest::newRow("four files, two mandatory")
            << Vpl(File("core.bin", "false", "0083F546", "Core") +
                   File("rofs2.bin", "true", "0xABCDEF01", "Rofs2") +
                   File("uda.bin", "FALSE", "", "Uda") + File("mcu.bin", "false", "c0ffee", "Mcu"))
            << 3 << 5
            << QStringList{"core.bin|Core|M|0083F546", "rofs2.bin|Rofs2|-|0xABCDEF01",
                           "uda.bin|Uda|-|", "mcu.bin|Mcu|M|c0ffee"};
        QTest::newRow("empty FileList") << Vpl(QString()) << 1 << 1 << QStringList();
        QTest::newRow("no FileList")
            << QStringLiteral("<VariantPackingList><Variant><SwVersion>1</SwVersion></Variant>"
                              "</VariantPackingList>")
            << 1 << 1 << QStringList();
        // No Optional element at all: the file counts toward the total but is not mandatory.
        QTest::newRow("no Optional")
            << Vpl(File("a.bin", QString())) << 1 << 2 << QStringList{"a.bin|Core|-|"};
    }
    void localSummary()
    {
        // The reader takes a path, so each row is written to a fresh temporary file first.
        QFETCH(QString, xml);
        QFETCH(int, mandatory);
        QFETCH(int, total);
        QFETCH(QStringList, files);
        QTemporaryDir Dir;
        const QString Path = Dir.filePath(QStringLiteral("RM-1141.vpl"));
        WriteFile(Path, xml.toUtf8());
        // The file name ends in .vpl; the failure rows show that other extensions give no summary.
        VPLWrapper::TFirmwareValidation Reader(Path);
        const VPLWrapper::TFirmwareInfo* Info = Reader.GetFirmwareInformation();
        QVERIFY(Info);
        QCOMPARE(Info->MandatoryFilesCount(), mandatory);
        QCOMPARE(Info->TotalFilesCount(), total);
        QStringList Seen;
        for (const auto& F : Info->FilesList())
            Seen << QStringLiteral("%1|%2|%3|%4")
                        .arg(F->Filename(), F->FileType(), F->Mandatory() ? "M" : "-", F->FCRC);
        QCOMPARE(Seen, files);
    }

    void localSummaryCarriesTheVariant()
    {
        QTemporaryDir Dir;
        const QString Path = Dir.filePath(QStringLiteral("p.vpl"));
        WriteFile(Path, Vpl(File("a.bin", "false")).toUtf8());
        VPLWrapper::TFirmwareValidation Reader(Path);
        const VPLWrapper::TFirmwareInfo* Info = Reader.GetFirmwareInformation();
        QVERIFY(Info);
        // These values come from the fixed header built by Vpl.
        QCOMPARE(Info->ProductType(), QStringLiteral("RM-1141"));
        QCOMPARE(Info->ProductCode(), QStringLiteral("059X4S7"));
        QCOMPARE(Info->SoftwareVersion(), QStringLiteral("02177.00000.15184.36002"));
        QCOMPARE(Info->VariantVersion(), QStringLiteral("12.4"));
        QCOMPARE(Info->FlashDescription(), QStringLiteral("RM-1141 Lumia 640 LTE"));
        QCOMPARE(Info->VariantGroup(), QStringLiteral("EURO"));
        // Asking again gives the same summary, not every file twice.
        QCOMPARE(Reader.GetFirmwareInformation()->FilesList().size(), size_t(1));
    }

    // Each row holds raw file bytes and the name the first File must read as. A byte order mark or
    // the declared encoding decides how the bytes are decoded.
    void localFilesInOtherEncodings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        const QString Name = QStringLiteral("k\u00e4\u00e4nt\u00f6.bin");
        const QString Xml = Vpl(File(Name, "false"));
        auto Declaring = [](QString AXml, const QString& AEncoding) {
            return AXml.replace(QStringLiteral("encoding=\"utf-8\""),
                                QStringLiteral("encoding=\"%1\"").arg(AEncoding));
        };
        QTest::newRow("UTF-8 with BOM") << QByteArray("\xEF\xBB\xBF") + Xml.toUtf8() << Name;
        // WriteBom makes the encoder put a byte order mark before the UTF-16LE text.
        QStringEncoder Utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
        QTest::newRow("UTF-16LE with BOM") << QByteArray(Utf16(Xml)) << Name;
        // toLatin1 gives single bytes for the non-ASCII letters, matching the declaration.
        QTest::newRow("declared ISO-8859-1") << Declaring(Xml, "ISO-8859-1").toLatin1() << Name;
        // Bytes 0x80 to 0x9F are where windows-1252 differs from Latin-1.
        QByteArray Cp1252 = Declaring(Vpl(File("@", "false")), "windows-1252").toLatin1();
        // The placeholder is swapped after encoding, so these bytes reach the file unchanged; the
        // expected name in the next row gives the characters they must decode to.
        Cp1252.replace("@", "\x80uro_\x8Ak\xE4\x9C.bin");
        QTest::newRow("declared windows-1252")
            << Cp1252 << QStringLiteral("\u20ACuro_\u0160k\u00e4\u0153.bin");
        // Whatever a file claims, plain ASCII reads the same in it.
        QTest::newRow("ASCII only, declared KOI8-R")
            << Declaring(Vpl(File("plain.bin", "false")), "KOI8-R").toLatin1() << "plain.bin";
        // The bytes are UTF-8 and carry no byte order mark while the declaration says utf-16; the
        // reader must still read the name as UTF-8.
        QTest::newRow("UTF-8 declared as UTF-16, as some writers do")
            << Declaring(Xml, "utf-16").toUtf8() << Name;
    }
    void localFilesInOtherEncodings()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        QTemporaryDir Dir;
        const QString Path = Dir.filePath(QStringLiteral("enc.vpl"));
        WriteFile(Path, bytes);
        VPLWrapper::TFirmwareValidation Reader(Path);
        const VPLWrapper::TFirmwareInfo* Info = Reader.GetFirmwareInformation();
        QVERIFY(Info);
        // Exactly one entry is expected, so a wrong decoding cannot hide behind a second entry.
        QCOMPARE(Info->FilesList().size(), size_t(1));
        QCOMPARE(Info->FilesList()[0]->Filename(), name);
    }

    void localReaderFailures_data()
    {
        // whenCreated is the error kind thrown by the reader's constructor, reason a piece of its
        // message, and whenRead the kind thrown by GetFirmwareInformation, or "none" when it
        // returns null without throwing. File-level problems fail at construction, content
        // problems fail at the read.
        QTest::addColumn<QString>("name");     // file to judge, below a fresh folder
        QTest::addColumn<QByteArray>("bytes"); // content; null: no file
        QTest::addColumn<QString>("whenCreated");
        QTest::addColumn<QString>("reason"); // of a parse error
        QTest::addColumn<QString>("whenRead");

        const QByteArray Good = Vpl(File("a.bin", "false")).toUtf8();
        // Null bytes and no special case in the test slot means nothing is created at this path.
        QTest::newRow("missing file") << "gone.vpl" << QByteArray() << "parse"
                                      << "No such file or directory"
                                      << "";
        QTest::newRow("folder") << "dir.vpl" << QByteArray() << "parse"
                                << "directory"
                                << "";
        QTest::newRow("not well-formed")
            << "bad.vpl" << QByteArray("<VariantPackingList><a>") << "parse"
            << "Start-end tags mismatch"
            << "";
        // The column counts characters after the byte order mark and points at the closing ";" of
        // "&nbsp;" (columns 21 to 26), while the zero-based offset also counts the three mark
        // bytes: 3 + 25 = 28.
        QTest::newRow("undefined entity, after a byte order mark")
            << "entity.vpl"
            << QByteArray("\xEF\xBB\xBF<VariantPackingList>&nbsp;</VariantPackingList>") << "parse"
            << "Entity 'nbsp' not declared. at line 1, column 26 (offset 28)"
            << "";
        // A name read in the wrong encoding would send the check after a file that is
        // not there: refused, with the reason.
        QByteArray Koi8 = Vpl(File("@.bin", "false")).toLatin1();
        // The declaration is changed to KOI8-R and non-ASCII bytes go into the name; the
        // ASCII-only KOI8-R row of the encoding test shows the declaration alone is not refused.
        Koi8.replace("utf-8", "KOI8-R").replace("@", "\xF0\xD2\xC9");
        QTest::newRow("encoding we cannot decode")
            << "koi8.vpl" << Koi8 << "parse"
            << "the file's encoding \"koi8-r\" is not supported"
            << "";
        QByteArray Stray = Vpl(File("@.bin", "false")).toLatin1();
        Stray.replace("@", "k\xE4nt");
        QTest::newRow("declared UTF-8, holding Latin-1")
            << "stray.vpl" << Stray << "parse"
            << "the file is not valid UTF-8 at line 14, column 17"
            << "";
        // A non-null empty array, so the test slot writes a zero-byte file.
        QTest::newRow("empty file") << "empty.vpl" << QByteArray("") << "parse"
                                    << "No document element"
                                    << "";
        // The test slot makes this file one byte over TXMLDocument::MaxSize.
        QTest::newRow("larger than any packing list") << "huge.vpl" << QByteArray() << "parse"
                                                      << "too large"
                                                      << "";
        // Opening a pipe waits for a writer: the reader would never come back.
        QTest::newRow("pipe") << "pipe.vpl" << QByteArray() << "parse"
                              << "not a regular file"
                              << "";
        // Root and content errors only surface when the summary is read, not when the reader is
        // built.
        QTest::newRow("wrong root") << "root.vpl" << QByteArray("<Package/>") << ""
                                    << ""
                                    << "root";
        QTest::newRow("Crc holding an element")
            << "crc.vpl" << Vpl(File("a.bin", "false", "<v>1</v>")).toUtf8() << ""
            << ""
            << "text";
        // The extension check is case-sensitive: an upper-case or other extension gives no summary
        // and no exception.
        QTest::newRow("upper-case extension") << "UPPER.VPL" << Good << ""
                                              << ""
                                              << "none";
        QTest::newRow("other extension") << "list.xml" << Good << ""
                                         << ""
                                         << "none";
    }
    void localReaderFailures()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, whenCreated);
        QFETCH(QString, reason);
        QFETCH(QString, whenRead);
        QTemporaryDir Dir;
        const QString Path = Dir.filePath(name);
        // Three names get special entries; every other row writes its bytes if they are not null.
        if (name == QLatin1String("dir.vpl")) {
            QVERIFY(QDir(Dir.path()).mkdir(name));
        } else if (name == QLatin1String("pipe.vpl")) {
#ifdef Q_OS_UNIX
            QCOMPARE(::mkfifo(QFile::encodeName(Path).constData(), 0600), 0);
#else
            QSKIP("needs a named pipe");
#endif
        } else if (name == QLatin1String("huge.vpl")) {
            // resize on a file opened for writing extends it without writing data.
            QFile Huge(Path); // sparse: costs no disk
            QVERIFY(Huge.open(QIODevice::WriteOnly) && Huge.resize(TXMLDocument::MaxSize + 1));
        } else if (!bytes.isNull()) {
            WriteFile(Path, bytes);
        }

        std::unique_ptr<VPLWrapper::TFirmwareValidation> Reader;
        const TOutcome Created = Capture([&] {
            Reader = std::make_unique<VPLWrapper::TFirmwareValidation>(Path);
            return QString();
        });
        QCOMPARE(Created.Error, whenCreated);
        // When construction fails, the message must name both the path and the reason, and there
        // is no reader left to query.
        if (!whenCreated.isEmpty()) {
            QVERIFY2(Created.Message.contains(Path), qPrintable(Created.Message));
            QVERIFY2(Created.Message.contains(reason), qPrintable(Created.Message));
            return;
        }
        const TOutcome Read = Capture([&] {
            return Reader->GetFirmwareInformation() ? QStringLiteral("info")
                                                    : QStringLiteral("none");
        });
        // Read.Value is only "info" or "none" when no exception was thrown.
        if (whenRead == QLatin1String("none"))
            QCOMPARE(Read.Value, QStringLiteral("none"));
        else
            QCOMPARE(Read.Error, whenRead);
    }

    // A file the list names is judged against its own entry (every entry of that name),
    // any other file against the CRC texts of the whole package.
    void checksumListForAFile_data()
    {
        // Columns are the file to check and the expected checksum list, one CRC text per line,
        // each ending in CRLF.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("list");
        QTest::newRow("named once") << "b.bin"
                                    << "22222222\r\n";
        // a.bin appears twice, so both of its entries' CRC texts are listed in file order; b.bin
        // between them is left out.
        QTest::newRow("named twice") << "a.bin"
                                     << "11111111\r\n33333333\r\n";
        // Names match case-sensitively, so A.BIN is not named and gets every CRC text of the
        // package.
        QTest::newRow("another case is another name") << "A.BIN"
                                                      << "11111111\r\n22222222\r\n33333333\r\n";
        QTest::newRow("not named") << "other.bin"
                                   << "11111111\r\n22222222\r\n33333333\r\n";
    }
    void checksumListForAFile()
    {
        QFETCH(QString, name);
        QFETCH(QString, list);
        QTemporaryDir Dir;
        const QString Path = Dir.filePath(QStringLiteral("p.vpl"));
        WriteFile(Path, Vpl(File("a.bin", "false", "11111111") + File("b.bin", "true", "22222222") +
                            File("a.bin", "true", "33333333"))
                            .toUtf8());
        VPLWrapper::TFirmwareValidation Reader(Path);
        // The checksums are built from the reader's summary, whose entries keep the list's order.
        const TVplChecksums Checksums(*Reader.GetFirmwareInformation());
        QCOMPARE(Checksums.ChecksumListFor(name), list);
        // The package list holds every entry's CRC text in list order, whatever file was asked
        // for.
        QCOMPARE(Checksums.PackageList(), QStringLiteral("11111111\r\n22222222\r\n33333333\r\n"));
    }

    // --- fetch worker -----------------------------------------------------

    void fetch_data()
    {
        // Columns are the HTTP status and body served, the expected fetch response, product type,
        // mandatory count and file lines. Failing rows expect the defaults of TFetchResult: empty
        // product type, -1 and no files.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("response");
        QTest::addColumn<QString>("productType");
        QTest::addColumn<int>("mandatory");
        QTest::addColumn<QStringList>("files");

        // uda.bin has an empty, non-null Optional and is not mandatory; one mandatory file gives a
        // count of 2, one above it as in the local reader.
        QTest::newRow("three files")
            << 200
            << Vpl(File("core.bin", "false", "0083F546", "Core") +
                   File("rofs.bin", "true", "0xABCD", "Rofs2") + File("uda.bin", "", "", "Uda"))
                   .toUtf8()
            << int(vrSuccess) << "RM-1141" << 2
            << QStringList{"core.bin|Core|M|0083F546", "rofs.bin|Rofs2|-|0xABCD", "uda.bin|Uda|-|"};
        // Only the exact text "false" counts: "False" and " false" do not, and the non-ASCII name
        // survives the UTF-8 round trip.
        QTest::newRow("Optional False and blank")
            << 200
            << Vpl(File("a.bin", "False") + File("b.bin", " false") +
                   File(QStringLiteral("\u00e9.bin"), "false"))
                   .toUtf8()
            << int(vrSuccess) << "RM-1141" << 2
            << QStringList{"a.bin|Core|-|", "b.bin|Core|-|", QStringLiteral("\u00e9.bin|Core|M|")};
        QTest::newRow("FileList without File")
            << 200 << Vpl(QString()).toUtf8() << int(vrSuccess) << "RM-1141" << 1 << QStringList();
        // Missing elements do not fail the fetch; they give an empty product type and the same
        // count of 1 as an empty list.
        QTest::newRow("missing elements")
            << 200 << QByteArray("<VariantPackingList><Variant/></VariantPackingList>")
            << int(vrSuccess) << "" << 1 << QStringList();
        QTest::newRow("empty reply")
            << 200 << QByteArray() << int(vrError) << "" << -1 << QStringList();
        // An error status with an HTML body fails on the root check, a broken page on parsing, and
        // an empty body fails too.
        QTest::newRow("HTML error page")
            << 404 << QByteArray("<html><body><h1>404 Not Found</h1></body></html>") << int(vrError)
            << "" << -1 << QStringList();
        QTest::newRow("broken HTML page") << 500 << QByteArray("<html><body><p>Oops</body>")
                                          << int(vrError) << "" << -1 << QStringList();
        QTest::newRow("wrong root") << 200 << QByteArray("<PackingList><Variant/></PackingList>")
                                    << int(vrError) << "" << -1 << QStringList();
        QTest::newRow("Crc holding an element")
            << 200 << Vpl(File("a.bin", "false", "<x/>")).toUtf8() << int(vrError) << "" << -1
            << QStringList();
        // The reply is the file itself: its declaration or byte order mark decides how its
        // names read, as for a packing list on disk.
        QByteArray Cp1252 = Vpl(File("@", "false", "0083F546"))
                                .replace(QStringLiteral("utf-8"), QStringLiteral("windows-1252"))
                                .toLatin1();
        Cp1252.replace("@", "\x80uro_k\xE4\x9C.bin");
        QTest::newRow("windows-1252")
            << 200 << Cp1252 << int(vrSuccess) << "RM-1141" << 2
            << QStringList{QStringLiteral("\u20ACuro_k\u00e4\u0153.bin|Core|M|0083F546")};
        QStringEncoder Utf16(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
        QTest::newRow("UTF-16 with byte order mark")
            << 200 << QByteArray(Utf16(Vpl(File(QStringLiteral("\u00e9.bin"), "false"))))
            << int(vrSuccess) << "RM-1141" << 2
            << QStringList{QStringLiteral("\u00e9.bin|Core|M|")};
        // Bytes that are no UTF-8 where UTF-8 is declared would turn a name into another.
        QByteArray Stray = Vpl(File("@", "false")).toLatin1();
        Stray.replace("@", "k\xE4nt.bin");
        QTest::newRow("declared UTF-8, holding Latin-1")
            << 200 << Stray << int(vrError) << "" << -1 << QStringList();
    }
    void fetch()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, response);
        QFETCH(QString, productType);
        QFETCH(int, mandatory);
        QFETCH(QStringList, files);
        // The server answers only the registered path, with the row's status, body and content
        // type.
        TTestServer Server;
        TReply Reply;
        Reply.Status = status;
        Reply.Body = body;
        Reply.ContentType = "text/xml";
        Server.SetReply(QStringLiteral("/pkg/RM-1141.vpl"), Reply);
        TEndpoints Endpoints;
        const TFetchResult R = RunVpl(Server.Url(QStringLiteral("/pkg/RM-1141.vpl")), Endpoints);
        // The three status texts arrive in this order whether the fetch succeeds or fails.
        QCOMPARE(R.Statuses,
                 (QStringList{Downloading, Parsing, response == vrSuccess ? Completed : Failed}));
        QCOMPARE(R.Response, response);
        QCOMPARE(R.ProductType, productType);
        QCOMPARE(R.MandatoryCount, mandatory);
        QCOMPARE(R.Files, files);
        // Exactly one GET per fetch: the worker does not retry, even on error statuses.
        QCOMPARE(Server.Requests().size(), 1);
        QCOMPARE(Server.Requests()[0].Method, QByteArray("GET"));
    }

    void fetchStopsReceivingAnEndlessReply()
    {
        TTestServer Server;
        // Both counters are atomic because the content provider runs on the server's thread while
        // the test thread reads them.
        std::atomic<qint64> Sent{0};
        std::atomic<bool> Ended{false};
        Server.SetHandler(
            QStringLiteral("/endless.vpl"), [&](const httplib::Request&, httplib::Response& Res) {
                // The first chunk opens a root element that is never closed, then 64 KiB blocks of
                // blanks follow forever. When a write fails because the client has gone, the
                // provider records that and returns false to end the reply.
                Res.set_chunked_content_provider("text/xml", [&](size_t, httplib::DataSink& Sink) {
                    const std::string Block =
                        Sent == 0 ? std::string("<VariantPackingList>") : std::string(65536, ' ');
                    if (!Sink.write(Block.data(), Block.size())) {
                        Ended = true;
                        return false;
                    }
                    Sent += qint64(Block.size());
                    return true;
                });
            });
        const TFetchResult R = RunVpl(Server.Url(QStringLiteral("/endless.vpl")), TEndpoints());
        QCOMPARE(R.Statuses, (QStringList{Downloading, Parsing, Failed}));
        QCOMPARE(R.Response, int(vrError));
        // The server side notices the closed connection only after the fetch returned, so this
        // waits for it.
        QTRY_VERIFY(Ended);
        // Well below what a general request may receive: the fetch stopped at the
        // document's own limit (plus what the sockets buffer).
        QVERIFY2(Sent < THttpOptions().MaxBodyBytes, qPrintable(QString::number(Sent)));
    }

    void fetchSendsItsTwoHeaderLines()
    {
        // A raw server records the request bytes exactly as received, so header spelling and order
        // can be checked.
        TRawServer Server;
        Server.SetAnswers({TRawServer::HttpAnswer(200, Vpl(QString()).toUtf8(), "text/xml")});
        const TFetchResult R = RunVpl(Server.BaseUrl() + QStringLiteral("/a.vpl"), TEndpoints());
        QCOMPARE(R.Response, int(vrSuccess));
        const QByteArray Raw = Server.RawRequests().value(0);
        QVERIFY2(Raw.startsWith("GET /a.vpl HTTP/1.1\r\n"), Raw.constData());
        // The request carries a Content-Type header although it has no body, with no space after
        // the colon; the check needs this exact byte sequence.
        QVERIFY2(Raw.contains("\r\nContent-Type:text/xml\r\n"), Raw.constData());
        QVERIFY2(Raw.contains("\r\nUser-Agent: Mozilla/5.0 Quarvelle 3.0\r\n"), Raw.constData());
        // The request ends right after the blank line that closes its headers.
        QVERIFY(Raw.endsWith("\r\n\r\n")); // no body
    }

    void fetchWithoutAnAnswerFails()
    {
        // The connection is closed without any reply, yet the worker still emits all three
        // statuses and reports vrError.
        TRawServer Server; // closes without a reply
        const TFetchResult R = RunVpl(Server.BaseUrl() + QStringLiteral("/a.vpl"), TEndpoints());
        QCOMPARE(R.Statuses, (QStringList{Downloading, Parsing, Failed}));
        QCOMPARE(R.Response, int(vrError));
    }

    void fetchUsesTheEndpointsTrustAnchor()
    {
        // An HTTPS server whose certificate is issued by the test CA.
        TTestServer Server(TTestServer::TMode::Https);
        TReply Reply;
        Reply.Body = Vpl(File("a.bin", "false")).toUtf8();
        Server.SetReply(QStringLiteral("/a.vpl"), Reply);
        TEndpoints Trusting;
        Trusting.CaFile = TCertificates::Get().CaFile;
        // The same URL succeeds with the CA file in the endpoints and fails with default endpoints
        // that do not name it.
        QCOMPARE(RunVpl(Server.Url(QStringLiteral("/a.vpl")), Trusting).Response, int(vrSuccess));
        QCOMPARE(RunVpl(Server.Url(QStringLiteral("/a.vpl")), TEndpoints()).Response, int(vrError));
    }

    void workerCreatedRunningCompletes()
    {
        TTestServer Server;
        TReply Reply;
        Reply.Body = Vpl(File("a.bin", "false")).toUtf8();
        Server.SetReply(QStringLiteral("/a.vpl"), Reply);
        QObject Window;
        int Response = -1;
        // Started by its constructor: the thread must not see a half-built worker.
        auto* Worker = new TVPL(false, Server.Url(QStringLiteral("/a.vpl")), TEndpoints());
        // The spy waits up to 20 s for OnTerminate; no SetFreeOnTerminate call is made here, so
        // the test deletes the worker itself once it has terminated.
        QSignalSpy Done(Worker, &TWorkerThread::OnTerminate);
        QObject::connect(Worker, &TWorkerThread::OnTerminate, &Window, [&](QObject* Sender) {
            Response = static_cast<TVPL*>(Sender)->FetchResponse();
        });
        QVERIFY(Done.wait(20000));
        QCOMPARE(Response, int(vrSuccess));
        delete Worker;
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication, which the event pumping in RunVpl,
// QSignalSpy::wait and QTRY_VERIFY rely on.
QTEST_GUILESS_MAIN(TestVpl)
#include "tst_Vpl.moc"
