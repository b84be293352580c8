// A second program that downloads one file with the engine, so that tests can hold an
// item's lock from another process.
//
//   tst_downloader_child URL FILE
//
// Prints "status N" for every status, "error TEXT" for the final one, and exits with 0
// only when the file is complete.

#include "MultiDownLoader.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    const QStringList Args = App.arguments();
    if (Args.size() != 3)
        return 2;
    TclMultiDownLoader Loader;
    Loader.SetTryCount(2);
    Loader.SetReconnectAfter(50);
    TclDownLoadItem* Item = Loader.AddDownLoadItem();
    Item->SetURL(Args.at(1));
    Item->SetLocalFile(Args.at(2));
    Item->SetThreadCount(4);
    TclProcessStatus Final = psUnknown;
    QObject::connect(&Loader, &TclMultiDownLoader::OnStatusChanged, &App,
                     [&Final](TclMultiDownLoader*, TclDownLoadItem* AItem, TclProcessStatus S) {
                         std::printf("status %d\n", int(S));
                         if (S != psProcess)
                             std::printf("error %s\n", qPrintable(AItem->ErrorText()));
                         std::fflush(stdout);
                         Final = S;
                     });
    QObject::connect(&Loader, &TclMultiDownLoader::OnIsBusyChanged, &App,
                     [](TclMultiDownLoader* S) {
                         if (!S->IsBusy())
                             QCoreApplication::quit();
                     });
    Loader.Start();
    if (Loader.IsBusy())
        App.exec();
    return Final == psSuccess ? 0 : 1;
}
