#pragma once

#include <QByteArray>

#include <curl/curl.h>

// What every libcurl handle of the process shares, so that set-up is paid once:
// - TLS sessions and name lookups, through one share handle (locked per kind of
//   data, so handles on any thread may use it);
// - the trust store: set up as a CA file without a CA folder, which is the form
//   libcurl parses once and keeps (in the multi handle, for a day) instead of
//   parsing it again for every connection.
// Connections themselves are not shared here: this libcurl documents sharing
// them between concurrent threads as unsafe. Each multi handle keeps its own.
//
// The downloader joins with one call per easy handle, before adding it:
//     TCurlShared::Adopt(Easy, CaFile);   // CaFile: empty for the system store
// and by keeping one multi handle for its whole life: libcurl keeps the parsed
// trust store in the multi handle, so a multi handle per file would parse it per file.
// Every adopted easy handle must be cleaned up before the process exits.
class TCurlShared final
{
public:
    TCurlShared() = delete;

    // curl_global_init and the share handle, once per process. An object that
    // holds easy handles calls it before its own construction ends, so that at
    // exit it is destroyed before them.
    static void EnsureGlobal();

    // Puts AEasy into the shared TLS session and name caches and sets its trust
    // store: ACaFile in place of the system store when given. Call it after
    // curl_easy_reset too: a reset forgets the options.
    static void Adopt(CURL* AEasy, const QByteArray& ACaFile);
};
