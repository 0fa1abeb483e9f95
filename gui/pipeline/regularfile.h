// Input files are read only when they are regular files. A FIFO, a device or a directory named
// as an input would hold a reader in open() or read() for good, or give no data of a recording:
// the name is opened without blocking and the opened file itself is asked what it is, so that
// nothing can change between the question and the reading.
#pragma once

#include <QFile>
#include <QString>

enum class RegularFileOpen {
    Opened,
    Missing,    // no file of that name
    NotRegular, // a FIFO, a device, a socket or a directory
    Failed,     // it exists but cannot be opened
};

// Opens `file` (by its name) read-only when it names a regular file, unbuffered unless `mode`
// says otherwise: the readers read in large pieces of their own, and a buffer would only copy
// them once more and hide from them how far the file itself reaches. Otherwise leaves it closed
// and, where asked, says why in `reason` ("not a regular file", or the system's words).
RegularFileOpen OpenRegularFile(QFile& file, QString* reason = nullptr,
                                QIODevice::OpenMode mode = QIODevice::ReadOnly |
                                                           QIODevice::Unbuffered);
