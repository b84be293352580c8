// Reading a packing list of N entries, per entry, at several N: the fetch worker's
// parse (reply text in memory) and the local reader (a file on disk), each as a
// ratio of a plain pugixml walk of the same document taken in the same round. The
// reference grows linearly with N, so a ratio that stays put from the smallest N to
// the largest means the readers grow linearly too.
//
//   bench_vpl [--rounds N] [--sizes 10000,100000]
#include "FetchVPL.h"
#include "VPLWrapper.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

// Drives the worker's parse without a network round trip.
struct TVPLParseProbe
{
    static qsizetype Parse(const QByteArray& AReply)
    {
        TVPL Worker(true, QStringLiteral("http://127.0.0.1:1/x.vpl"));
        Worker.ParseVariantPackingList(AReply);
        if (Worker.FetchResponse() != vrSuccess)
            throw std::runtime_error("the worker refused the document");
        return qsizetype(Worker.VPLInfo().FilesList().size());
    }
};

namespace {

QByteArray Document(int AEntries)
{
    QByteArray Xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VariantPackingList>\n"
                     " <Variant>\n  <VariantIdentification><TypeDesignator>RM-1141"
                     "</TypeDesignator><ProductCode>059X4S7</ProductCode>"
                     "</VariantIdentification>\n  <SwVersion>02177.00000.15184.36002</SwVersion>\n"
                     "  <FileList>\n";
    // Entries as lean as a real list allows, so that 100,000 of them stay within the
    // size the document model accepts.
    for (int I = 0; I < AEntries; ++I)
        Xml += "<File><Name>p" + QByteArray::number(I) + ".bin</Name><FileSubType>Core" +
               "</FileSubType><Optional>" + (I % 3 ? "true" : "false") + "</Optional><Crc>" +
               QByteArray::number(0x10000000u + quint32(I) * 2654435761u, 16).toUpper() +
               "</Crc></File>\n";
    Xml += "  </FileList>\n </Variant>\n</VariantPackingList>\n";
    return Xml;
}

// What a reader takes out of each entry, read with pugixml alone.
qsizetype PlainWalk(const QByteArray& ABytes)
{
    pugi::xml_document Doc;
    if (!Doc.load_buffer(ABytes.constData(), size_t(ABytes.size())))
        throw std::runtime_error("pugixml refused the document");
    const pugi::xml_node List = Doc.child("VariantPackingList").child("Variant").child("FileList");
    qsizetype Count = 0;
    qsizetype Mandatory = 0;
    for (const pugi::xml_node File : List.children("File")) {
        const QString Name = QString::fromUtf8(File.child("Name").child_value());
        const QString Type = QString::fromUtf8(File.child("FileSubType").child_value());
        const QString Crc = QString::fromUtf8(File.child("Crc").child_value());
        if (QString::fromUtf8(File.child("Optional").child_value()) == QLatin1String("false"))
            ++Mandatory;
        Count += Name.isEmpty() || Type.isEmpty() || Crc.isEmpty() ? 0 : 1;
    }
    return Count;
}

qsizetype LocalRead(const QString& APath)
{
    VPLWrapper::TFirmwareValidation Reader(APath);
    const VPLWrapper::TFirmwareInfo* Info = Reader.GetFirmwareInformation();
    if (!Info)
        throw std::runtime_error("the local reader found no packing list");
    return qsizetype(Info->FilesList().size());
}

double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    const size_t N = AValues.size();
    return N % 2 ? AValues[N / 2] : (AValues[N / 2 - 1] + AValues[N / 2]) / 2;
}

double Seconds(const std::function<qsizetype()>& AWork, qsizetype AExpected)
{
    QElapsedTimer T;
    T.start();
    const qsizetype Got = AWork();
    const double S = double(T.nsecsElapsed()) / 1e9;
    if (Got != AExpected)
        throw std::runtime_error("a reader lost entries");
    return S;
}

struct TRow
{
    int Entries = 0;
    // Per round: seconds of the reference, the worker and the local reader.
    std::vector<double> Reference, Worker, Local;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    const QStringList Args = App.arguments();
    int Rounds = 5;
    QList<int> Sizes = {10000, 100000};
    for (qsizetype I = 1; I + 1 < Args.size(); I += 2) {
        if (Args[I] == QLatin1String("--rounds")) {
            Rounds = qMax(1, Args[I + 1].toInt());
        } else if (Args[I] == QLatin1String("--sizes")) {
            Sizes.clear();
            for (const QString& S : Args[I + 1].split(QLatin1Char(',')))
                Sizes << qMax(1, S.toInt());
        }
    }
    QTemporaryDir Dir;
    std::vector<TRow> Rows;
    try {
        for (const int N : Sizes) {
            const QByteArray Bytes = Document(N);
            const QString Path = Dir.filePath(QStringLiteral("bench.vpl"));
            QFile F(Path);
            if (!F.open(QIODevice::WriteOnly) || F.write(Bytes) != Bytes.size())
                throw std::runtime_error("cannot write the packing list");
            F.close();
            TRow Row;
            Row.Entries = N;
            // The three take turns, so a busy moment of the machine hits them alike.
            for (int R = 0; R < Rounds; ++R) {
                Row.Reference.push_back(Seconds([&] { return PlainWalk(Bytes); }, N));
                Row.Worker.push_back(Seconds([&] { return TVPLParseProbe::Parse(Bytes); }, N));
                Row.Local.push_back(Seconds([&] { return LocalRead(Path); }, N));
            }
            Rows.push_back(std::move(Row));
        }
    } catch (const std::exception& E) {
        std::fprintf(stderr, "bench_vpl: %s\n", E.what());
        return 1;
    }

    std::printf("Packing-list reading, %d rounds; microseconds per entry (min / median)\n", Rounds);
    std::printf("%9s  %17s  %17s  %17s  %15s  %15s\n", "entries", "pugixml walk", "fetch worker",
                "local reader", "worker/ref", "local/ref");
    auto PerEntry = [](const std::vector<double>& ASeconds, int AEntries, bool AMin) {
        const double S =
            AMin ? *std::min_element(ASeconds.begin(), ASeconds.end()) : Median(ASeconds);
        return S * 1e6 / AEntries;
    };
    // Ratios per round (both taken in the same round), then min and median of those.
    auto Ratios = [](const std::vector<double>& AReader, const std::vector<double>& ARef) {
        std::vector<double> R;
        for (size_t I = 0; I < AReader.size(); ++I)
            R.push_back(AReader[I] / ARef[I]);
        return R;
    };
    for (const TRow& Row : Rows) {
        const auto W = Ratios(Row.Worker, Row.Reference);
        const auto L = Ratios(Row.Local, Row.Reference);
        std::printf(
            "%9d  %7.3f / %7.3f  %7.3f / %7.3f  %7.3f / %7.3f  %6.2f / %6.2f  %6.2f / "
            "%6.2f\n",
            Row.Entries, PerEntry(Row.Reference, Row.Entries, true),
            PerEntry(Row.Reference, Row.Entries, false), PerEntry(Row.Worker, Row.Entries, true),
            PerEntry(Row.Worker, Row.Entries, false), PerEntry(Row.Local, Row.Entries, true),
            PerEntry(Row.Local, Row.Entries, false), *std::min_element(W.begin(), W.end()),
            Median(W), *std::min_element(L.begin(), L.end()), Median(L));
    }
    if (Rows.size() >= 2) {
        const TRow& First = Rows.front();
        const TRow& Last = Rows.back();
        const double Factor = double(Last.Entries) / First.Entries;
        std::printf(
            "\nFrom %d to %d entries (x%.0f), the median ratio to the reference grows by:\n",
            First.Entries, Last.Entries, Factor);
        std::printf("  fetch worker x%.2f, local reader x%.2f  (x1 is linear, x%.0f quadratic)\n",
                    Median(Ratios(Last.Worker, Last.Reference)) /
                        Median(Ratios(First.Worker, First.Reference)),
                    Median(Ratios(Last.Local, Last.Reference)) /
                        Median(Ratios(First.Local, First.Reference)),
                    Factor);
    }
    return 0;
}
