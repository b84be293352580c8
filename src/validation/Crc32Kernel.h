#pragma once

#include <QtGlobal>

// The CRC-32 summing kernels. Values go in and come out in their final
// (complemented) form, so a file is summed block by block from 0:
//     Crc = Crc32Update(Crc, Block, Size);
quint32 Crc32UpdateDeflate(quint32 ACrc, const char* AData, qint64 ASize);
#if QUARVELLE_CRC32_ISAL
quint32 Crc32UpdateIsal(quint32 ACrc, const char* AData, qint64 ASize);
#endif

// The kernel of this build: ISA-L's where the build found it (several times
// libdeflate's speed on machines with carry-less multiply), libdeflate's otherwise.
inline quint32 Crc32Update(quint32 ACrc, const char* AData, qint64 ASize)
{
#if QUARVELLE_CRC32_ISAL
    return Crc32UpdateIsal(ACrc, AData, ASize);
#else
    return Crc32UpdateDeflate(ACrc, AData, ASize);
#endif
}
