#include "regularfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

RegularFileOpen Refused(RegularFileOpen why, const QString& text, QString* reason) {
    if (reason != nullptr)
        *reason = text;
    return why;
}

} // namespace

RegularFileOpen OpenRegularFile(QFile& file, QString* reason, QIODevice::OpenMode mode) {
    file.close();
    const QByteArray path = QFile::encodeName(file.fileName());
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat named {};
        if (error == ENOENT)
            return Refused(RegularFileOpen::Missing, qt_error_string(error), reason);
        // A socket, for one, cannot be opened at all: it is still no regular file.
        if (::stat(path.constData(), &named) == 0 && !S_ISREG(named.st_mode))
            return Refused(RegularFileOpen::NotRegular, QStringLiteral("not a regular file"),
                           reason);
        return Refused(RegularFileOpen::Failed, qt_error_string(error), reason);
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return Refused(RegularFileOpen::NotRegular, QStringLiteral("not a regular file"), reason);
    }
    // A regular file's reads never block: the flag only kept open() from waiting.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        const QString text = file.errorString();
        ::close(fd);
        return Refused(RegularFileOpen::Failed, text, reason);
    }
    return RegularFileOpen::Opened;
}
