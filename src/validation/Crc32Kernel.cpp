#include "Crc32Kernel.h"

#include <libdeflate.h>

#if QUARVELLE_CRC32_ISAL
#include <isa-l/crc.h>
#endif

quint32 Crc32UpdateDeflate(quint32 ACrc, const char* AData, qint64 ASize)
{
    return libdeflate_crc32(ACrc, AData, size_t(ASize));
}

#if QUARVELLE_CRC32_ISAL
quint32 Crc32UpdateIsal(quint32 ACrc, const char* AData, qint64 ASize)
{
    // The gzip form: reflected, complemented on the way in and out, as libdeflate's.
    return crc32_gzip_refl(ACrc, reinterpret_cast<const unsigned char*>(AData), quint64(ASize));
}
#endif
