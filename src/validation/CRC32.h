#pragma once

#include <QString>

// Standard CRC-32 (the one of ZIP, PNG and Ethernet) of a whole file. A file
// that cannot be opened gives 0, as an empty file does; a read error ends the
// reading as the end of the file would.
void CalcFileCrc32(const QString& AFilename, quint32& ACrc32);

// The text a checksum list carries: 8 upper-case hexadecimal digits with leading
// zeros, and the empty text for 0.
QString Crc32Text(quint32 ACrc32);
