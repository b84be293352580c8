// Fetches one link into one file with the multi-file downloader, as the window does:
// 12 connections, higher priority. Exit status 0 only when the file is complete.
//
//   bench_download_cli URL FILE [CONNECTIONS]

#include "MultiDownLoader.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    const QStringList Args = App.arguments();
    if (Args.size() < 3) {
        std::fprintf(stderr, "usage: bench_download_cli URL FILE [CONNECTIONS]\n");
        return 2;
    }
    TclMultiDownLoader Loader;
    TclDownLoadItem* Item = Loader.AddDownLoadItem();
    Item->SetURL(Args.at(1));
    Item->SetLocalFile(Args.at(2));
    Item->SetThreadCount(Args.size() > 3 ? Args.at(3).toInt() : 12);
    Item->SetPriority(ppHigher);
    TclProcessStatus Final = psUnknown;
    QObject::connect(
        &Loader, &TclMultiDownLoader::OnStatusChanged, &App,
        [&Final](TclMultiDownLoader*, TclDownLoadItem*, TclProcessStatus S) { Final = S; });
    QObject::connect(&Loader, &TclMultiDownLoader::OnIsBusyChanged, &App,
                     [](TclMultiDownLoader* S) {
                         if (!S->IsBusy())
                             QCoreApplication::quit();
                     });
    // An existing file is replaced.
    QObject::connect(&Loader, &TclMultiDownLoader::OnFileExists, &App,
                     [](TclMultiDownLoader*, TclDownLoadItem*, const QString&, QString&,
                        TclFileExistsAction& Action) { Action = faReplace; });
    Loader.Start();
    if (Loader.IsBusy())
        App.exec();
    if (Final != psSuccess) {
        std::fprintf(stderr, "bench_download_cli: download ended with status %d\n", int(Final));
        return 1;
    }
    return 0;
}
