#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

// Status of one item of the download list.
//
//   psUnknown    not started in this run (never started, or dropped by Stop()).
//   psProcess    started: asking the server for the size, or transferring.
//   psSuccess    the file is complete at its local path: every byte of the size the server
//                announced has been received and written, and the finished file has been
//                moved onto the local path.
//   psErrors     the server sent the file without telling its size and ended the body by
//                closing the connection, so the transfer cannot prove that nothing is missing.
//                The data received is at the local path; only a checksum can tell whether it
//                is whole.
//   psFailed     no usable file: the server refused the file (4xx), kept failing (network
//                errors, 5xx, inconsistent or encoded answers, too slow) for all tries, the
//                local path is unsafe or cannot be created, the disk has no room for the
//                size announced, writing failed (disk full included), or another downloader
//                (in this program or another copy of it) is fetching the same file.
//                ErrorText() says which. Nothing is moved onto the local path.
//   psTerminated stopped by Stop().
//
// Nothing that is not a complete file is ever reported as psSuccess.
//
// Partial data. While an item runs, its data, its resume state and its lock live in the
// folder ".quarvelle-partial" beside the local path (a name, in any case, that no item's
// path may use: such an item fails). The lock is exclusive across processes: a second
// downloader of the same local path fails that item and never touches the first one's
// data. When an item stops or fails, what was received is kept there for the next run
// only if it can be continued safely; otherwise nothing of it stays behind, and the
// folder goes once empty. Files of any other name beside the local path are never read,
// replaced or deleted.
//
// Resuming. Data is kept, and later continued, only when the server names the version of
// the file with a strong ETag or a Last-Modified date, honours byte ranges, and answers
// consistently. The next run continues it only when the server still gives the same strong
// ETag (or, without one, the same date) and the same size, and no validator differs;
// anything else starts afresh, so bytes of two versions are never joined. The disk never
// holds more of an item than the data received: nothing is reserved for the size a server
// claims, and a claim that the disk has no room for fails the item at once.
enum TclProcessStatus
{
    psUnknown,
    psProcess,
    psSuccess,
    psErrors,
    psFailed,
    psTerminated
};

enum TclFileExistsAction
{
    faReplace,
    faSkip
};

// Priority of the transfer thread while the item runs (one step around normal).
enum TclProcessPriority
{
    ppLower,
    ppNormal,
    ppHigher
};

class TclMultiDownLoader;
namespace MultiDownLoader {
// A file split over more connections gains nothing and burdens the server.
constexpr int MaxThreadCount = 32;
class TEngine;
} // namespace MultiDownLoader

// One file to fetch. The engine copies link, path, connection count and priority when
// the run starts; status and counters are updated on the GUI thread before each event.
class TclDownLoadItem final
{
    Q_DISABLE_COPY_MOVE(TclDownLoadItem)

public:
    TclDownLoadItem() = default;

    QString URL() const { return FURL; }
    void SetURL(const QString& AValue) { FURL = AValue; }
    QString LocalFile() const { return FLocalFile; }
    void SetLocalFile(const QString& AValue) { FLocalFile = AValue; }
    // Parallel connections (each with a byte range of its own) that one file may use;
    // more than MaxThreadCount are not opened, whatever is asked.
    int ThreadCount() const { return FThreadCount; }
    void SetThreadCount(int AValue) { FThreadCount = AValue < 1 ? 1 : AValue; }
    TclProcessPriority Priority() const { return FPriority; }
    void SetPriority(TclProcessPriority AValue) { FPriority = AValue; }

    TclProcessStatus Status() const { return FStatus; }
    // -1 while unknown.
    qint64 ResourceSize() const { return FResourceSize; }
    // Bytes of the file present so far (resumed data included).
    qint64 BytesReceived() const { return FBytesReceived; }
    // Why the item failed or ended with errors, in words for the user; empty otherwise.
    QString ErrorText() const { return FErrorText; }

private:
    friend class TclMultiDownLoader;
    friend class MultiDownLoader::TEngine;

    QString FURL;
    QString FLocalFile;
    int FThreadCount = 12;
    TclProcessPriority FPriority = ppNormal;
    TclProcessStatus FStatus = psUnknown;
    qint64 FResourceSize = -1;
    qint64 FBytesReceived = 0;
    QString FErrorText;
};

// Statistics of one running item, as handed to OnDataItemProceed.
class TclResourceStateList final
{
public:
    // Average rate in bytes per second since the item's data transfer began.
    double Speed() const { return FSpeed; }
    // (size - bytes present) / Speed in seconds; 0 when the size is unknown or Speed is 0.
    double RemainingTime() const { return FRemainingTime; }
    // -1 while unknown.
    qint64 ResourceSize() const { return FResourceSize; }
    qint64 BytesProceed() const { return FBytesProceed; }
    int ConnectionCount() const { return FConnectionCount; }

    double FSpeed = 0;
    double FRemainingTime = 0;
    qint64 FResourceSize = -1;
    qint64 FBytesProceed = 0;
    int FConnectionCount = 0;
};

// Fetches a list of files over HTTP(S), each over up to ThreadCount parallel ranged
// connections, on a thread of its own. Every event is delivered on the GUI thread and the
// engine waits until its handler has returned; a handler may call Stop(). Data is written
// beside the local path (see "Partial data" above) and moved onto it only when complete.
class TclMultiDownLoader final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TclMultiDownLoader)

public:
    explicit TclMultiDownLoader(QObject* AParent = nullptr);
    // Ends transfers in flight (their partial data is kept for resuming) without
    // delivering further events.
    ~TclMultiDownLoader() override;

    const std::vector<std::unique_ptr<TclDownLoadItem>>& DownLoadList() const { return FItems; }
    // Ignored while busy: the running items are still referred to by events.
    void ClearDownLoadList();
    TclDownLoadItem* AddDownLoadItem();

    int MaxStartedItems() const { return FMaxStartedItems; }
    void SetMaxStartedItems(int AValue) { FMaxStartedItems = AValue < 1 ? 1 : AValue; }
    // Tries of one connection that fails with a network error before its file fails.
    int TryCount() const { return FTryCount; }
    void SetTryCount(int AValue) { FTryCount = AValue < 1 ? 1 : AValue; }
    // Connect time-out, and how long a connection may go without receiving anything.
    int TimeOut() const { return FTimeOut; }
    void SetTimeOut(int AMs) { FTimeOut = AMs < 1 ? 1 : AMs; }
    // Pause between tries.
    int ReconnectAfter() const { return FReconnectAfter; }
    void SetReconnectAfter(int AMs) { FReconnectAfter = AMs < 0 ? 0 : AMs; }
    QString InternetAgent() const { return FInternetAgent; }
    void SetInternetAgent(const QString& AValue) { FInternetAgent = AValue; }
    // Trust anchor used for HTTPS in place of the system store (tests); empty: the system store.
    QString CaFile() const { return FCaFile; }
    void SetCaFile(const QString& AValue) { FCaFile = AValue; }
    // How long an answer's header may take in all, however it trickles in.
    int HeaderTimeOut() const { return FHeaderTimeOut; }
    void SetHeaderTimeOut(int AMs) { FHeaderTimeOut = AMs < 1 ? 1 : AMs; }
    // An item that receives less than MinSpeed bytes per second over MinSpeedTime fails
    // that try on all its connections, as a network error would.
    int MinSpeed() const { return FMinSpeed; }
    void SetMinSpeed(int ABytesPerSecond) { FMinSpeed = ABytesPerSecond < 0 ? 0 : ABytesPerSecond; }
    int MinSpeedTime() const { return FMinSpeedTime; }
    void SetMinSpeedTime(int AMs) { FMinSpeedTime = AMs < 1 ? 1 : AMs; }
    // The endgame: a connection whose range would end more than EndgameFactor times later
    // than a new connection needs for it is dropped and its range fetched again. No
    // connection is judged before EndgameGrace has passed on its range.
    double EndgameFactor() const { return FEndgameFactor; }
    void SetEndgameFactor(double AValue) { FEndgameFactor = AValue < 1 ? 1 : AValue; }
    int EndgameGrace() const { return FEndgameGrace; }
    void SetEndgameGrace(int AMs) { FEndgameGrace = AMs < 1 ? 1 : AMs; }

    // Starts every item of the list, in list order, and returns at once. Does nothing
    // while busy or when the list is empty.
    void Start();
    // Asks the running transfers to end (psTerminated) and drops the waiting items. Returns
    // at once; IsBusy() turns false once the closing events have been delivered.
    void Stop();
    bool IsBusy() const { return FBusy; }

signals:
    void OnIsBusyChanged(TclMultiDownLoader* Sender);
    void OnStatusChanged(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                         TclProcessStatus Status);
    // Before any data is written, when a file exists at the item's local path. Action comes
    // in as faReplace; faSkip ends the item at once without a further status. A non-empty
    // ANewName makes the item write there instead.
    void OnFileExists(TclMultiDownLoader* Sender, TclDownLoadItem* Item, const QString& AFileName,
                      QString& ANewName, TclFileExistsAction& Action);
    // About ten times a second while data arrives, and once when the data is complete.
    void OnDataItemProceed(TclMultiDownLoader* Sender, TclDownLoadItem* Item,
                           const TclResourceStateList& AStateItem);

private:
    friend class MultiDownLoader::TEngine;

    std::vector<std::unique_ptr<TclDownLoadItem>> FItems;
    int FMaxStartedItems = 1;
    int FTryCount = 15;
    int FTimeOut = 30000;
    int FReconnectAfter = 5000;
    QString FInternetAgent = QStringLiteral("Mozilla/5.0 (compatible; Quarvelle 3.0)");
    QString FCaFile;
    int FHeaderTimeOut = 30000;
    int FMinSpeed = 1024;
    int FMinSpeedTime = 60000;
    double FEndgameFactor = 3;
    int FEndgameGrace = 2000;
    bool FBusy = false;
    std::unique_ptr<MultiDownLoader::TEngine> FEngine;
};
