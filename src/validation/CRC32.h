#pragma once

#include <QString>

#include <atomic>

// CalcFileCrc32 reads this much at a time. A file larger than one block is read
// on a second thread into one of two buffers while the CRC of the other is
// computed; blocks this large keep the hand-overs between the two threads rare.
constexpr qint64 Crc32ReadBlockSize = qint64(4) * 1024 * 1024;

// Standard CRC-32 (the one of ZIP, PNG and Ethernet) of a whole file. A file
// that cannot be opened gives 0, as an empty file does; a read error ends the
// reading as the end of the file would. Once AAbort turns true the reading ends
// after the block in hand (a large file can take minutes) and ACrc32 means nothing.
void CalcFileCrc32(const QString& AFilename, quint32& ACrc32,
                   const std::atomic<bool>* AAbort = nullptr);

// The text a checksum list carries: 8 upper-case hexadecimal digits with leading
// zeros, and the empty text for 0.
QString Crc32Text(quint32 ACrc32);
