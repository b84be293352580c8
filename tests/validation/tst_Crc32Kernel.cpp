#include "Crc32Kernel.h"

#include <QTest>

#include <algorithm>

namespace {

using TKernel = quint32 (*)(quint32, const char*, qint64);

// Independent reference: the polynomial applied one bit at a time.
quint32 ReferenceCrc32(const char* AData, qint64 ASize)
{
    quint32 Crc = 0xFFFFFFFFu;
    for (qint64 I = 0; I < ASize; ++I) {
        Crc ^= quint8(AData[I]);
        for (int Bit = 0; Bit < 8; ++Bit)
            Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
    return ~Crc;
}

QByteArray Pattern(qsizetype ASize)
{
    QByteArray Data(ASize, Qt::Uninitialized);
    quint32 X = 0x2545F491;
    for (char& C : Data) {
        X ^= X << 13;
        X ^= X >> 17;
        X ^= X << 5;
        C = char(X);
    }
    return Data;
}

} // namespace

Q_DECLARE_METATYPE(TKernel)

class TestCrc32Kernel : public QObject
{
    Q_OBJECT

    // Every kernel this build has, so the fallback is checked beside the one in use.
    static void AddKernels()
    {
        QTest::addColumn<TKernel>("kernel");
        QTest::newRow("libdeflate") << TKernel(&Crc32UpdateDeflate);
#if QUARVELLE_CRC32_ISAL
        QTest::newRow("ISA-L") << TKernel(&Crc32UpdateIsal);
#endif
    }

private slots:
    void standardValues_data()
    {
        AddKernels();
    }
    void standardValues()
    {
        QFETCH(TKernel, kernel);
        const auto Sum = [kernel](const QByteArray& AData) {
            return kernel(0, AData.constData(), AData.size());
        };
        QCOMPARE(Sum("123456789"), 0xCBF43926u);
        QCOMPARE(Sum("abc"), 0x352441C2u);
        QCOMPARE(Sum(QByteArray(1, '\0')), 0xD202EF8Du);
        // A value with leading zeros, which the text form must keep.
        QCOMPARE(Sum("Quarvelle 5554"), 0x00045DB9u);
        QCOMPARE(Sum(QByteArray()), 0u);
        // Nothing to add leaves the value alone.
        QCOMPARE(kernel(0xCBF43926u, "", 0), 0xCBF43926u);
    }

    // Sizes and offsets around the widths the fast kernels work in (16 to 256
    // bytes at a time, aligned or not), and values carried from block to block.
    void blocksChainAndAnyOffsetWorks_data()
    {
        AddKernels();
    }
    void blocksChainAndAnyOffsetWorks()
    {
        QFETCH(TKernel, kernel);
        const QByteArray Data = Pattern(1 << 20);
        for (const qsizetype Size : {1, 15, 16, 17, 31, 63, 64, 65, 127, 128, 129, 255, 256, 257,
                                     1023, 4096, 65521, 65536 + 7, 1 << 20}) {
            for (const qsizetype Offset : {0, 1, 3, 8, 15}) {
                const qsizetype Length = std::min(Size, Data.size() - Offset);
                const char* Start = Data.constData() + Offset;
                QCOMPARE(kernel(0, Start, Length), ReferenceCrc32(Start, Length));
            }
            // The same bytes in pieces of that size give the value of the whole.
            quint32 Chained = 0;
            const qsizetype Whole = std::min<qsizetype>(Data.size(), 3 * Size + 5);
            for (qsizetype At = 0; At < Whole; At += Size)
                Chained = kernel(Chained, Data.constData() + At, std::min(Size, Whole - At));
            QCOMPARE(Chained, ReferenceCrc32(Data.constData(), Whole));
        }
    }
};

QTEST_GUILESS_MAIN(TestCrc32Kernel)
#include "tst_Crc32Kernel.moc"
