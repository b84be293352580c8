#include "CurlShared.h"

#include <QFileInfo>
#include <QString>

#include <array>
#include <memory>
#include <mutex>

namespace {

struct TCurlGlobal
{
    TCurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~TCurlGlobal() { curl_global_cleanup(); }
};

struct TShare
{
    CURLSH* Handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> Locks;

    TShare()
    {
        Handle = curl_share_init();
        if (!Handle)
            return;
        curl_share_setopt(Handle, CURLSHOPT_LOCKFUNC, &Lock);
        curl_share_setopt(Handle, CURLSHOPT_UNLOCKFUNC, &Unlock);
        curl_share_setopt(Handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(Handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(Handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~TShare()
    {
        if (Handle)
            curl_share_cleanup(Handle);
    }
    TShare(const TShare&) = delete;
    TShare& operator=(const TShare&) = delete;

    static void Lock(CURL*, curl_lock_data AData, curl_lock_access, void* AUser)
    {
        static_cast<TShare*>(AUser)->Locks[size_t(AData) % CURL_LOCK_DATA_LAST].lock();
    }
    static void Unlock(CURL*, curl_lock_data AData, void* AUser)
    {
        static_cast<TShare*>(AUser)->Locks[size_t(AData) % CURL_LOCK_DATA_LAST].unlock();
    }
};

// The share goes before libcurl's global clean-up, and after anything built once
// EnsureGlobal() has returned.
TShare& Share()
{
    static TCurlGlobal Global;
    static TShare Instance;
    return Instance;
}

// Whether this libcurl has a default CA file that is there. Builds that trust a
// CA folder only (or the Windows store) keep their own default untouched.
bool HasSystemCaFile()
{
    static const bool Has = [] {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> Probe(curl_easy_init(),
                                                                  &curl_easy_cleanup);
        char* Path = nullptr;
        if (!Probe || curl_easy_getinfo(Probe.get(), CURLINFO_CAINFO, &Path) != CURLE_OK || !Path)
            return false;
        return QFileInfo(QString::fromLocal8Bit(Path)).isFile();
    }();
    return Has;
}

} // namespace

void TCurlShared::EnsureGlobal()
{
    Share();
}

void TCurlShared::Adopt(CURL* AEasy, const QByteArray& ACaFile)
{
    TShare& Shared = Share();
    if (Shared.Handle)
        curl_easy_setopt(AEasy, CURLOPT_SHARE, Shared.Handle);
    // libcurl keeps a parsed store only for a CA file alone: a CA folder beside it
    // (the distribution's default here) makes it parse the file for every connection.
    if (!ACaFile.isEmpty()) {
        curl_easy_setopt(AEasy, CURLOPT_CAINFO, ACaFile.constData());
        curl_easy_setopt(AEasy, CURLOPT_CAPATH, nullptr);
    } else if (HasSystemCaFile()) {
        curl_easy_setopt(AEasy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(AEasy, CURLOPT_CA_CACHE_TIMEOUT, 24L * 60 * 60);
}
