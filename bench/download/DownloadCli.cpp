// Command-line driver for bench/download/run: fetches links with the multi-file
// downloader, as the window does: 12 connections, higher priority, one file at a time.
// Exit status 0 only when every file is complete.
//
//   bench_download_cli URL FILE [CONNECTIONS]
//   bench_download_cli --list LIST FOLDER [CONNECTIONS]   (LIST: "URL NAME" per line)

#include "MultiDownLoader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

// Builds a list of URL and local-path pairs from the arguments or a list file, and queues each
// pair as an item of one downloader that starts one item at a time. It then runs the event loop
// until the downloader stops being busy. The exit code is 1 when fewer success statuses arrived
// than jobs were queued, and 2 for bad arguments or an unreadable list.
int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    QStringList Args = App.arguments();
    // Removing "--list" shifts the remaining arguments, so both forms read the URL or list at
    // index 1 and the target at index 2.
    const bool List = Args.size() > 1 && Args.at(1) == QLatin1String("--list");
    if (List)
        Args.removeAt(1);
    if (Args.size() < 3) {
        std::fprintf(stderr, "usage: bench_download_cli URL FILE [CONNECTIONS]\n"
                             "       bench_download_cli --list LIST FOLDER [CONNECTIONS]\n");
        return 2;
    }
    // A fourth argument sets the connection count, so "url file 6" gives 6; without it the count
    // is 12.
    const int Connections = Args.size() > 3 ? Args.at(3).toInt() : 12;
    QList<QPair<QString, QString>> Jobs;
    if (List) {
        QFile F(Args.at(1));
        if (!F.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "bench_download_cli: cannot read the list\n");
            return 2;
        }
        const QDir Folder(Args.at(2));
        for (const QByteArray& Line : F.readAll().split('\n')) {
            // simplified trims and collapses whitespace, so "  url   name " yields exactly two
            // fields; blank lines and lines with any other field count are skipped.
            const QList<QByteArray> Fields = Line.simplified().split(' ');
            if (Fields.size() == 2)
                Jobs.append({QString::fromUtf8(Fields.at(0)),
                             Folder.filePath(QString::fromUtf8(Fields.at(1)))});
        }
    } else {
        Jobs.append({Args.at(1), Args.at(2)});
    }
    TclMultiDownLoader Loader;
    Loader.SetMaxStartedItems(1);
    for (const auto& [Url, File] : Jobs) {
        TclDownLoadItem* Item = Loader.AddDownLoadItem();
        Item->SetURL(Url);
        Item->SetLocalFile(File);
        Item->SetThreadCount(Connections);
        Item->SetPriority(ppHigher);
    }
    int Passed = 0;
    int Ended = 0;
    QObject::connect(&Loader, &TclMultiDownLoader::OnStatusChanged, &App,
                     [&](TclMultiDownLoader*, TclDownLoadItem*, TclProcessStatus S) {
                         // A success counts toward both totals; any other status except progress
                         // or unknown counts only as ended.
                         if (S == psSuccess)
                             ++Passed, ++Ended;
                         else if (S != psProcess && S != psUnknown)
                             ++Ended;
                     });
    QObject::connect(&Loader, &TclMultiDownLoader::OnIsBusyChanged, &App,
                     [](TclMultiDownLoader* S) {
                         // Quitting on the change to idle makes exec below return.
                         if (!S->IsBusy())
                             QCoreApplication::quit();
                     });
    // An existing file is replaced.
    QObject::connect(&Loader, &TclMultiDownLoader::OnFileExists, &App,
                     [](TclMultiDownLoader*, TclDownLoadItem*, const QString&, QString&,
                        TclFileExistsAction& Action) { Action = faReplace; });
    Loader.Start();
    // The event loop runs only if work is pending after Start; otherwise the counters are read at
    // once.
    if (Loader.IsBusy())
        App.exec();
    if (Passed != Jobs.size()) {
        std::fprintf(stderr, "bench_download_cli: %d of %lld files complete (%d ended)\n", Passed,
                     static_cast<long long>(Jobs.size()), Ended);
        return 1;
    }
    return 0;
}
