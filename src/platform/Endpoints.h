#pragma once

#include "HttpClient.h"

#include <QString>

// The three web services the program talks to, fixed when it is built. Workers
// take a TEndpoints so that tests can point them at a loopback server.
struct TEndpoints
{
    QString RepositoryBase;     // scheme and host of the firmware repository, no trailing "/"
    QString ProductImageFolder; // folder of the product pictures, ends in "/"
    QString UpdateUrl;          // the update information document
    QString CaFile;             // trust anchor used in place of the system store; tests only

    // The build's endpoints.
    static const TEndpoints& Default();

    // Request options that carry this endpoint set's trust anchor.
    THttpOptions HttpOptions() const
    {
        THttpOptions Options;
        Options.CaFile = CaFile;
        return Options;
    }
};
