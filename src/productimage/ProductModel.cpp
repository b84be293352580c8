#include "ProductModel.h"

#include "HttpClient.h"
#include "IniFile.h"
#include "QuarvelleUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QMutexLocker>
#include <QSaveFile>
#include <QUrl>

#include <chrono>
#include <mutex>

namespace {

const QString StatusDeleting = QStringLiteral("Deleting the cache image...");
const QString StatusFetching = QStringLiteral("Fetching product model image...");
const QString StatusFetched = QStringLiteral("Product model image fetched successfuly.");
const QString StatusFailed = QStringLiteral("Process completed. Unable to retrieve product image.");

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity FileNameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity FileNameCase = Qt::CaseSensitive;
#endif

// One run at a time clears the folder, fetches and saves, so two runs never
// race on one file name and a run never clears a picture half written.
QMutex RunMutex;

// Pictures saved by runs whose workers still exist: their windows have not
// taken them yet, so no other run may delete them.
QMutex HandOverMutex;
QHash<QString, int>& HandedOver()
{
    static QHash<QString, int> Paths;
    return Paths;
}

QString HandOverKey(const QString& APath)
{
    const QString Path = QDir::cleanPath(QFileInfo(APath).absoluteFilePath());
    return FileNameCase == Qt::CaseInsensitive ? Path.toCaseFolded() : Path;
}

bool IsHandedOver(const QString& APath)
{
    QMutexLocker Lock(&HandOverMutex);
    return HandedOver().contains(HandOverKey(APath));
}

void HandOver(const QString& AKey)
{
    QMutexLocker Lock(&HandOverMutex);
    ++HandedOver()[AKey];
}

void Release(const QString& AKey)
{
    QMutexLocker Lock(&HandOverMutex);
    auto It = HandedOver().find(AKey);
    if (It != HandedOver().end() && --It.value() <= 0)
        HandedOver().erase(It);
}

// Clears what earlier runs left: files directly in the folder, never the
// settings (nor the new copy the window may be writing beside them at this very
// moment), never a picture still being handed over. A link is removed itself,
// never what it points to; folders and links to folders are not listed.
void DeleteEarlierImages(const QString& AFolder)
{
    const QString Settings = AFolder + QStringLiteral("/Settings.ini");
    const QFileInfoList Entries = QDir(AFolder).entryInfoList(
        QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& Entry : Entries) {
        if (TIniFile::IsOwnFileName(Settings, Entry.fileName()))
            continue;
        if (!Entry.isSymLink() && !Entry.isFile())
            continue; // pipes, sockets, devices
        if (IsHandedOver(Entry.absoluteFilePath()))
            continue;
        QFile::remove(Entry.absoluteFilePath()); // one that will not go is left, silently
    }
}

QString AsciiUpper(const QString& AText)
{
    QString Result = AText;
    for (QChar& C : Result)
        if (C >= QLatin1Char('a') && C <= QLatin1Char('z'))
            C = QChar(C.unicode() - 'a' + 'A');
    return Result;
}

} // namespace

TProductModel::TProductModel(bool CreateSuspended, const QString& AProductType,
                             const TEndpoints& AEndpoints)
    : TWorkerThread(true), FProductType(AProductType), FEndpoints(AEndpoints)
{
    // Started here rather than by the base, which runs before our fields exist.
    if (!CreateSuspended)
        Start();
}

TProductModel::~TProductModel()
{
    Abort();
    wait();
    // The owner's completion handler has run: the picture is its own now.
    if (!FProductImageFilename.isEmpty())
        Release(HandOverKey(FProductImageFilename));
}

QString TProductModel::ProductImageFilename() const
{
    return FProductImageFilename;
}

QString TProductModel::AppFolder()
{
    return TQuarvelleUtils::GetAppDataFolder() + QStringLiteral("/Quarvelle");
}

void TProductModel::Report(const QString& AStatus)
{
    if (CanReport())
        emit OnParseModel(AStatus);
}

void TProductModel::Execute()
{
    bool Saved = false;
    try {
        // The product type comes from a downloaded VPL: one that is no plain
        // file name must neither write nor delete anything.
        Report(StatusDeleting);
        if (TQuarvelleUtils::IsSafePathComponent(FProductType) &&
            TQuarvelleUtils::IsSafePathComponent(FProductType + QStringLiteral(".png"))) {
            const QString Folder = AppFolder();
            std::unique_lock<QMutex> Lock(RunMutex, std::defer_lock);
            bool Locked = false;
            while (!AbortFlag() && !(Locked = Lock.try_lock_for(std::chrono::milliseconds(100))))
                ;
            if (Locked)
                Saved = Fetch(Folder);
        }
    } catch (...) {
        Saved = false;
    }
    Report(Saved ? StatusFetched : StatusFailed);
}

bool TProductModel::Fetch(const QString& AFolder)
{
    if (!QFileInfo(AFolder).isDir())
        return false;
    DeleteEarlierImages(AFolder);

    const QString Url = FEndpoints.ProductImageFolder +
                        QString::fromLatin1(QUrl::toPercentEncoding(AsciiUpper(FProductType))) +
                        QStringLiteral(".png");
    Report(StatusFetching);
    THttpOptions Options = FEndpoints.HttpOptions();
    Options.FollowRedirects = false;
    Options.SuccessOnly = true;
    Options.Abort = &AbortFlag();
    const QByteArray Body =
        THttpClient::Get(Url, QStringLiteral("User-Agent: Mozilla/5.0 Quarvelle v3.0"), Options);
    if (Body.isEmpty())
        return false;

    // Only a real PNG becomes a file, and the file is what our encoder writes.
    QImage Image;
    if (!Image.loadFromData(Body, "PNG"))
        return false;
    const QString Path = AFolder + QLatin1Char('/') + FProductType + QStringLiteral(".png");
    // QSaveFile writes to where a link points; a link under the picture's name (one to a
    // folder outlives the clearing above) goes, so the picture lands in our folder.
    const QFileInfo Existing(Path);
    if ((Existing.isSymbolicLink() || Existing.isJunction()) && !QFile::remove(Path))
        return false;
    // Replaced in one step: a window still loading an earlier copy of the
    // same name reads either the old file or the new one, never half of one.
    QSaveFile File(Path);
    if (!File.open(QIODevice::WriteOnly) || !Image.save(&File, "PNG") || !File.commit())
        return false;
    HandOver(HandOverKey(Path));
    FProductImageFilename = Path;
    return true;
}
