// Search time of the discovery worker against curl making the same requests, over
// HTTP and HTTPS, behind a relay that adds a 50 ms round trip (25 ms each way), for
// packages of 30 and 1,000 files; then a package of 10,000 files on plain loopback.
// The references, each run in the same rounds as ours, taking turns:
//   (a) curl, a fresh connection (and a full TLS handshake) for every request;
//   (b) curl, every request over one kept-alive connection;
//   (c) curl, the package query, then the links over 6 parallel kept-alive
//       connections (curl -Z --parallel-max 6);
//   the lower bound: the round trips the requests need at least, times 50 ms.
// Targets: ours / (c) at most 1.3 over HTTPS; 10,000 files on loopback under 2 s.
//
//   bench_discovery [--rounds N] [--full] [--files 30|1000|10000]
// --full also runs (a) and (b) for 1,000 files in every round (minutes each);
// --files runs the cases of that package size only.
#include "DelayRelay.h"
#include "FetchFirmwares.h"
#include "HttpClient.h"
#include "TestServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

using namespace FetchFirmwares;
using namespace TestSupport;

namespace {

constexpr int OneWayMs = 25;
constexpr int RoundTripMs = 2 * OneWayMs;
constexpr int Parallel = 6;
const QString PackagePath = QStringLiteral("/rest-api/discovery/package/");
const QString LinkPath = QStringLiteral("/rest-api/discovery/fileurl/1/tok/");
const QByteArray UserAgent = "User-Agent: Mozilla/5.0 Quarvelle v4.0";

[[noreturn]] void Fail(const QString& AText)
{
    std::fprintf(stderr, "bench_discovery: %s\n", qPrintable(AText));
    std::exit(1);
}

QString FileName(int AIndex)
{
    return QStringLiteral("RM1141_059X4Z1_%1.bin").arg(AIndex, 5, 10, QLatin1Char('0'));
}

// The repository: one package of AFiles files, and a link for any of them.
void Serve(TTestServer& AServer, int AFiles)
{
    QJsonArray Files;
    for (int I = 0; I < AFiles; ++I)
        Files.append(QJsonObject{{"fileName", FileName(I)},
                                 {"fileSize", QString::number(1000000 + I)},
                                 {"fileType", "Firmware"}});
    const QJsonObject Package{{"id", "tok"},
                              {"packageTitle", "RM-1141 059X4Z1"},
                              {"manufacturerHardwareVariant", QJsonArray{"059X4Z1"}},
                              {"files", Files}};
    TReply Reply;
    Reply.Body = QJsonDocument(QJsonObject{{"softwarePackages", QJsonArray{Package}}})
                     .toJson(QJsonDocument::Compact);
    Reply.ContentType = "application/json";
    AServer.SetReply(PackagePath, Reply);
    AServer.SetFallback([](const httplib::Request& Req, httplib::Response& Res) {
        const std::string Name = Req.path.substr(Req.path.rfind('/') + 1);
        Res.set_content("{\"url\":\"https://dl.example/files/" + Name + "\"}", "application/json");
    });
}

TEndpoints EndpointsFor(const QString& ABase, bool ATls)
{
    TEndpoints E;
    E.RepositoryBase = ABase;
    if (ATls)
        E.CaFile = TCertificates::Get().CaFile;
    return E;
}

double OurSearch(const TEndpoints& AEndpoints, int AFiles)
{
    // Every round starts without kept connections, as every curl run does.
    THttpClient::CloseIdleConnections();
    TFetchFirmware Worker(true, QString(), QStringLiteral("RM-1141"), AEndpoints);
    QEventLoop Loop;
    QObject::connect(&Worker, &TWorkerThread::OnTerminate, &Loop, &QEventLoop::quit);
    QElapsedTimer Timer;
    Timer.start();
    Worker.Start();
    Loop.exec();
    const double Seconds = double(Timer.nsecsElapsed()) / 1e9;
    if (Worker.FetchResponse() != frSuccess ||
        int(Worker.FirmwareInfo().FilesList().size()) != AFiles)
        Fail(QStringLiteral("our search failed (%1, %2 files)")
                 .arg(int(Worker.FetchResponse()))
                 .arg(Worker.FirmwareInfo().FilesList().size()));
    return Seconds;
}

// curl's config files for the same requests as ours.
struct TCurlConfigs
{
    QString Post;  // the package query
    QString Links; // every link request
    QString Fresh; // both, each on a connection of its own without session reuse
    QString Kept;  // both, one after another
};

QByteArray Quoted(const QString& AText)
{
    return '"' + AText.toUtf8() + '"';
}

TCurlConfigs WriteConfigs(const QDir& AFolder, const QString& ABase, bool ATls, int AFiles)
{
    const QString Query = AFolder.filePath(QStringLiteral("query.json"));
    QFile QueryFile(Query);
    if (!QueryFile.open(QIODevice::WriteOnly) ||
        QueryFile.write(TFetchFirmware::BuildQuery("RM-1141", QString(), "Phones")) < 0)
        Fail(QStringLiteral("cannot write ") + Query);
    QueryFile.close();
    const auto Section = [&](const QString& AUrl, bool APost, bool AFresh) {
        QByteArray S = "url = " + Quoted(AUrl) + "\noutput = \"/dev/null\"\nsilent\n";
        if (ATls)
            S += "cacert = " + Quoted(TCertificates::Get().CaFile) + "\n";
        if (APost)
            S += "data-binary = " + Quoted('@' + Query) +
                 "\nheader = \"Content-Type: application/json; charset=utf-8\"\n";
        S += "header = \"" + UserAgent + "\"\n";
        if (AFresh)
            S += "header = \"Connection: close\"\nno-sessionid\n";
        return S;
    };
    const QString PostUrl = ABase + PackagePath;
    QByteArray Post = Section(PostUrl, true, false);
    QByteArray Fresh = Section(PostUrl, true, true);
    QByteArray Links;
    QByteArray FreshLinks;
    for (int I = 0; I < AFiles; ++I) {
        const QString Url = ABase + LinkPath + FileName(I);
        Links += (I ? "next\n" : "") + Section(Url, false, false);
        FreshLinks += "next\n" + Section(Url, false, true);
    }
    TCurlConfigs C;
    const auto Write = [&AFolder](const char* AName, const QByteArray& AText) {
        const QString Path = AFolder.filePath(QString::fromLatin1(AName));
        QFile F(Path);
        if (!F.open(QIODevice::WriteOnly) || F.write(AText) != AText.size())
            Fail(QStringLiteral("cannot write ") + Path);
        return Path;
    };
    C.Post = Write("post.cfg", Post);
    C.Links = Write("links.cfg", Links);
    C.Fresh = Write("fresh.cfg", Fresh + FreshLinks);
    C.Kept = Write("kept.cfg", Post + "next\n" + Links);
    return C;
}

void RunCurl(const QStringList& AArguments)
{
    QProcess P;
    P.start(QStringLiteral("curl"), AArguments);
    if (!P.waitForFinished(-1) || P.exitStatus() != QProcess::NormalExit || P.exitCode() != 0)
        Fail(QStringLiteral("curl %1 failed (%2): %3")
                 .arg(AArguments.join(' '))
                 .arg(P.exitCode())
                 .arg(QString::fromLocal8Bit(P.readAllStandardError())));
}

double Timed(const std::function<void()>& AWork)
{
    QElapsedTimer T;
    T.start();
    AWork();
    return double(T.nsecsElapsed()) / 1e9;
}

double Median(std::vector<double> AValues)
{
    std::sort(AValues.begin(), AValues.end());
    const size_t N = AValues.size();
    return N % 2 ? AValues[N / 2] : (AValues[N / 2 - 1] + AValues[N / 2]) / 2;
}

double Min(const std::vector<double>& AValues)
{
    return *std::min_element(AValues.begin(), AValues.end());
}

struct TResults
{
    std::map<QString, std::vector<double>> Times; // by name, round by round
    void Add(const QString& AName, double ASeconds) { Times[AName].push_back(ASeconds); }
};

void PrintTimes(const TResults& AResults, const QStringList& AOrder)
{
    for (const QString& Name : AOrder) {
        const auto Found = AResults.Times.find(Name);
        if (Found == AResults.Times.end())
            continue;
        std::printf("  %-34s min %7.3f s  median %7.3f s  (%zu runs)\n", qPrintable(Name),
                    Min(Found->second), Median(Found->second), Found->second.size());
    }
}

// Ours over AOther, round by round (as many rounds as both have).
void PrintRatio(const TResults& AResults, const QString& AOther, const char* ATarget = nullptr)
{
    const auto& Ours = AResults.Times.at(QStringLiteral("ours"));
    const auto Found = AResults.Times.find(AOther);
    if (Found == AResults.Times.end())
        return;
    std::vector<double> Ratios;
    for (size_t I = 0; I < std::min(Ours.size(), Found->second.size()); ++I)
        Ratios.push_back(Ours[I] / Found->second[I]);
    std::printf("  ratio ours / %-21s min %5.2f  median %5.2f%s%s\n", qPrintable(AOther),
                Min(Ratios), Median(Ratios), ATarget ? "  target " : "", ATarget ? ATarget : "");
}

const QString FreshName = QStringLiteral("(a) curl, fresh connections");
const QString KeptName = QStringLiteral("(b) curl, one kept-alive");
const QString ParallelName = QStringLiteral("(c) curl, 6 parallel kept-alive");

void RelayCase(bool ATls, int AFiles, int ARounds, bool ASlowReferences)
{
    TTestServer Server(ATls ? TTestServer::TMode::Https : TTestServer::TMode::Http);
    Serve(Server, AFiles);
    TDelayRelay Relay(Server.Port(), OneWayMs);
    const QString Base =
        QStringLiteral("%1://127.0.0.1:%2").arg(ATls ? "https" : "http").arg(Relay.Port());
    QTemporaryDir Folder;
    const TCurlConfigs Configs = WriteConfigs(QDir(Folder.path()), Base, ATls, AFiles);
    const TEndpoints Endpoints = EndpointsFor(Base, ATls);

    // The package query needs a connection (1 round trip), a TLS handshake (1 more,
    // TLS 1.3) and itself; then the links, six at a time.
    const int RoundTrips = (ATls ? 3 : 2) + (AFiles + Parallel - 1) / Parallel;
    TResults R;
    for (int Round = 0; Round < ARounds; ++Round) {
        R.Add(QStringLiteral("lower bound"), RoundTrips * RoundTripMs / 1000.0);
        R.Add(QStringLiteral("ours"), OurSearch(Endpoints, AFiles));
        if (ASlowReferences || Round == 0) {
            R.Add(FreshName, Timed([&] { RunCurl({"-K", Configs.Fresh}); }));
            R.Add(KeptName, Timed([&] { RunCurl({"-K", Configs.Kept}); }));
        }
        R.Add(ParallelName, Timed([&] {
                  RunCurl({"-K", Configs.Post});
                  RunCurl({"-s", "-Z", "--parallel-max", QString::number(Parallel), "-K",
                           Configs.Links});
              }));
    }

    std::printf("%s, %d files, %d ms round trip:\n", ATls ? "HTTPS" : "HTTP", AFiles, RoundTripMs);
    PrintTimes(R, {"ours", FreshName, KeptName, ParallelName, "lower bound"});
    std::printf("  (lower bound: %d round trips)\n", RoundTrips);
    PrintRatio(R, FreshName);
    PrintRatio(R, KeptName);
    PrintRatio(R, ParallelName, ATls ? "1.3 or less" : nullptr);
    PrintRatio(R, QStringLiteral("lower bound"));
    std::fflush(stdout);
}

void LoopbackCase(bool ATls, int AFiles, int ARounds)
{
    TTestServer Server(ATls ? TTestServer::TMode::Https : TTestServer::TMode::Http);
    Serve(Server, AFiles);
    const QString Base = Server.BaseUrl();
    QTemporaryDir Folder;
    const TCurlConfigs Configs = WriteConfigs(QDir(Folder.path()), Base, ATls, AFiles);
    TResults R;
    for (int Round = 0; Round < ARounds; ++Round) {
        R.Add(QStringLiteral("ours"), OurSearch(EndpointsFor(Base, ATls), AFiles));
        R.Add(ParallelName, Timed([&] {
                  RunCurl({"-K", Configs.Post});
                  RunCurl({"-s", "-Z", "--parallel-max", QString::number(Parallel), "-K",
                           Configs.Links});
              }));
        Server.ClearRequests();
    }
    std::printf("%s, %d files, plain loopback:\n", ATls ? "HTTPS" : "HTTP", AFiles);
    PrintTimes(R, {"ours", ParallelName});
    PrintRatio(R, ParallelName);
    std::printf("  target: ours under 2 s\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    const QStringList Args = App.arguments();
    int Rounds = 5;
    bool Full = false;
    int Only = 0;
    for (qsizetype I = 1; I < Args.size(); ++I) {
        if (Args[I] == QLatin1String("--rounds") && I + 1 < Args.size())
            Rounds = std::max(1, Args[++I].toInt());
        else if (Args[I] == QLatin1String("--files") && I + 1 < Args.size())
            Only = Args[++I].toInt();
        else if (Args[I] == QLatin1String("--full"))
            Full = true;
        else
            Fail(QStringLiteral("usage: bench_discovery [--rounds N] [--full] [--files N]"));
    }
    const auto Wanted = [Only](int AFiles) { return Only == 0 || Only == AFiles; };
    {
        QProcess Probe;
        Probe.start(QStringLiteral("curl"), {QStringLiteral("--version")});
        if (!Probe.waitForFinished(-1) || Probe.exitCode() != 0)
            Fail(QStringLiteral("curl is missing"));
        std::printf("reference: %s\n",
                    Probe.readAllStandardOutput().split('\n').value(0).constData());
    }
    for (const bool Tls : {false, true}) {
        if (Wanted(30))
            RelayCase(Tls, 30, Rounds, true);
        if (Wanted(1000))
            RelayCase(Tls, 1000, std::max(1, Rounds / 2), Full);
        if (Wanted(10000))
            LoopbackCase(Tls, 10000, Rounds);
    }
    return 0;
}
