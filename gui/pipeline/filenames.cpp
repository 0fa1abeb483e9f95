/*
 * Name helpers that cut or extend only a path's last component, which FileNameStart finds after
 * the last '/', so dots or extensions in directory names are never touched.
 */
#include "filenames.h"

#include <QDir>
#include <QStringList>

int FileNameStart(const QString& path) {
    return path.lastIndexOf(QLatin1Char('/')) + 1;
}

QString WithoutExtension(const QString& path) {
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // "/d.x/f" has its dot at 2, before the name start 5, so it stays whole.
    return dot >= FileNameStart(path) ? path.left(dot) : path;
}

QString BaseBeforeExtension(const QString& path, const QString& extension) {
    const int start = FileNameStart(path);
    const QStringList parts = path.mid(start).split(extension, Qt::SkipEmptyParts);
    return path.left(start) + (parts.isEmpty() ? QString() : parts.first());
}

QString NumberedFileName(const QString& path, const QString& extension, const QString& tag,
                         uint32_t index) {
    const uint32_t number = index + 1;
    // Index 8 gives "09" and index 9 gives "10".
    return BaseBeforeExtension(path, extension) + tag + (number < 10 ? "0" : "") +
           QString::number(number) + extension;
}

QString DefaultDataDirectory() { return QDir::homePath() + "/" + "ShRegData"; }
