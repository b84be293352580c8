#include "HttpClient.h"

#include <QStringList>

#include <curl/curl.h>

#include <memory>

namespace {

std::atomic<bool> GlobalAbort{false};

struct TCurlGlobal
{
    TCurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~TCurlGlobal() { curl_global_cleanup(); }
};

void EnsureCurlGlobal()
{
    static TCurlGlobal Global;
}

struct TTransfer
{
    CURL* Curl = nullptr;
    QByteArray Body;
    qint64 MaxBody = 0;
    bool FollowRedirects = false;
    long Status = 0; // of the response whose header lines are arriving
    const std::atomic<bool>* Abort = nullptr;
};

// Callbacks run inside libcurl's C code: nothing may be thrown through it, so any
// failure in them ends the request (a short count is libcurl's error signal).
size_t WriteBody(char* AData, size_t ASize, size_t ACount, void* AUser) noexcept
{
    auto* Transfer = static_cast<TTransfer*>(AUser);
    const size_t Bytes = ASize * ACount;
    if (qint64(Bytes) > Transfer->MaxBody - Transfer->Body.size())
        return 0;
    try {
        Transfer->Body.append(AData, qsizetype(Bytes));
    } catch (...) {
        return 0;
    }
    return Bytes;
}

// The scheme of an absolute address in lower case; empty for a relative one.
QByteArray SchemeOf(const QByteArray& AUrl)
{
    const auto Letter = [](char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); };
    const qsizetype Colon = AUrl.indexOf(':');
    if (Colon <= 0 || !Letter(AUrl[0]))
        return {};
    for (qsizetype I = 1; I < Colon; ++I) {
        const char C = AUrl[I];
        if (!Letter(C) && !(C >= '0' && C <= '9') && C != '+' && C != '-' && C != '.')
            return {};
    }
    return AUrl.left(Colon).toLower();
}

// Redirects are followed hop by hop; once a hop is https, a Location that leads
// to any other scheme ends the request before libcurl follows it.
size_t ReadHeader(char* AData, size_t ASize, size_t ACount, void* AUser) noexcept
{
    auto* Transfer = static_cast<TTransfer*>(AUser);
    const size_t Bytes = ASize * ACount;
    try {
        const QByteArray Line(AData, qsizetype(Bytes));
        if (Line.startsWith("HTTP/")) {
            const qsizetype Blank = Line.indexOf(' ');
            Transfer->Status = Blank < 0 ? 0 : Line.mid(Blank + 1, 3).toLong();
            return Bytes;
        }
        if (!Transfer->FollowRedirects || Transfer->Status < 300 || Transfer->Status > 399 ||
            !Line.toLower().startsWith("location:"))
            return Bytes;
        char* Current = nullptr;
        curl_easy_getinfo(Transfer->Curl, CURLINFO_EFFECTIVE_URL, &Current);
        return Current && RedirectLeavesTls(Current, Line.mid(9).trimmed()) ? 0 : Bytes;
    } catch (...) {
        return 0;
    }
}

int Progress(void* AUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* Transfer = static_cast<TTransfer*>(AUser);
    if (GlobalAbort.load() || (Transfer->Abort && Transfer->Abort->load()))
        return 1; // aborts the transfer
    return 0;
}

QByteArray Perform(const QString& AUrl, const QString& AHeaders, const QByteArray* APostBody,
                   const THttpOptions& AOptions)
{
    if (GlobalAbort.load() || (AOptions.Abort && AOptions.Abort->load()))
        return {};
    EnsureCurlGlobal();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> Curl(curl_easy_init(), &curl_easy_cleanup);
    if (!Curl)
        return {};
    CURL* C = Curl.get();

    const QByteArray Url = AUrl.toUtf8();
    const bool Https = AUrl.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    TTransfer Transfer;
    Transfer.Curl = C;
    Transfer.MaxBody = AOptions.MaxBodyBytes;
    Transfer.FollowRedirects = AOptions.FollowRedirects;
    Transfer.Abort = AOptions.Abort;

    curl_easy_setopt(C, CURLOPT_URL, Url.constData());
    // A name such as ".." in the path is a name, not a step up.
    curl_easy_setopt(C, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leaves TLS once we have it; ReadHeader checks the later hops.
    curl_easy_setopt(C, CURLOPT_REDIR_PROTOCOLS_STR, Https ? "https" : "http,https");
    curl_easy_setopt(C, CURLOPT_FOLLOWLOCATION, AOptions.FollowRedirects ? 1L : 0L);
    curl_easy_setopt(C, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(C, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(C, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT, AOptions.ConnectTimeoutSec);
    curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, AOptions.StallTimeoutSec);
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 2L);
    QByteArray CaFile;
    if (!AOptions.CaFile.isEmpty()) {
        CaFile = AOptions.CaFile.toLocal8Bit();
        curl_easy_setopt(C, CURLOPT_CAINFO, CaFile.constData());
    }
    curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(C, CURLOPT_WRITEDATA, &Transfer);
    curl_easy_setopt(C, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(C, CURLOPT_HEADERDATA, &Transfer);
    // Refuses an announced length beyond the limit before any of it arrives.
    curl_easy_setopt(C, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(AOptions.MaxBodyBytes));
    curl_easy_setopt(C, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(C, CURLOPT_XFERINFOFUNCTION, &Progress);
    curl_easy_setopt(C, CURLOPT_XFERINFODATA, &Transfer);
    // No "Expect: 100-continue" round trip, no default Accept line.
    struct curl_slist* Headers = curl_slist_append(nullptr, "Expect:");
    Headers = curl_slist_append(Headers, "Accept:");
    for (const QString& Line : AHeaders.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        Headers = curl_slist_append(Headers, Line.toUtf8().constData());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> HeaderList(Headers,
                                                                           &curl_slist_free_all);
    curl_easy_setopt(C, CURLOPT_HTTPHEADER, Headers);
    if (APostBody) {
        curl_easy_setopt(C, CURLOPT_POST, 1L);
        curl_easy_setopt(C, CURLOPT_POSTFIELDS, APostBody->constData());
        curl_easy_setopt(C, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(APostBody->size()));
    }

    if (curl_easy_perform(C) != CURLE_OK)
        return {};
    if (AOptions.SuccessOnly) {
        long Status = 0;
        curl_easy_getinfo(C, CURLINFO_RESPONSE_CODE, &Status);
        if (Status < 200 || Status > 299)
            return {};
    }
    return Transfer.Body;
}

} // namespace

QByteArray THttpClient::Get(const QString& AUrl, const QString& AHeaders,
                            const THttpOptions& AOptions)
{
    return Perform(AUrl, AHeaders, nullptr, AOptions);
}

QByteArray THttpClient::Post(const QString& AUrl, const QString& AHeaders, const QByteArray& ABody,
                             const THttpOptions& AOptions)
{
    return Perform(AUrl, AHeaders, &ABody, AOptions);
}

void THttpClient::AbortAll()
{
    GlobalAbort = true;
}

void THttpClient::ResetAbortAll()
{
    GlobalAbort = false;
}

bool RedirectLeavesTls(const QByteArray& ACurrentUrl, const QByteArray& ALocation)
{
    if (SchemeOf(ACurrentUrl) != "https")
        return false;
    const QByteArray Scheme = SchemeOf(ALocation.trimmed());
    return !Scheme.isEmpty() && Scheme != "https";
}
