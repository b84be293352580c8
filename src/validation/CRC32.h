#pragma once

#include <QString>

// CalcFileCrc32 reads this much at a time: large enough that per-call overhead
// vanishes, small enough to stay in the cache between the copy out of the page
// cache and the CRC pass over it. (A reading thread beside the CRC was tried and
// was slower: the data then has to cross to the other core's cache.)
constexpr qint64 Crc32ReadBlockSize = qint64(256) * 1024;

// Standard CRC-32 (the one of ZIP, PNG and Ethernet) of a whole file. A file
// that cannot be opened gives 0, as an empty file does; a read error ends the
// reading as the end of the file would.
void CalcFileCrc32(const QString& AFilename, quint32& ACrc32);

// The text a checksum list carries: 8 upper-case hexadecimal digits with leading
// zeros, and the empty text for 0.
QString Crc32Text(quint32 ACrc32);
