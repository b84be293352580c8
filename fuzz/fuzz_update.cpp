// Any update document through the update check's reader.
#include "CheckUpdates.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize)
{
    // Never started: only its reader runs.
    static TCheckUpdates Checker(true);
    const QString Text = QString::fromUtf8(reinterpret_cast<const char*>(AData), qsizetype(ASize));
    const TUpdateResponse Response = Checker.ParseUpdateResponse(Text);
    const TUpdateInfo& Info = Checker.UpdateInfo();
    switch (Response) {
    case urSocketError:
        // No half-read details survive an unusable document.
        if (!Info.Version().isEmpty() || !Info.DownloadUrl().isEmpty() ||
            !Info.FileSize().isEmpty() || !Info.ReleaseDate().isEmpty() ||
            !Info.ReleaseNotes().isEmpty())
            std::abort();
        break;
    case urNotAvailable:
        if (Info.Version() != TCheckUpdates::ApplicationVersion())
            std::abort();
        break;
    case urAvailable:
        if (Info.Version() == TCheckUpdates::ApplicationVersion())
            std::abort();
        break;
    }
    return 0;
}
