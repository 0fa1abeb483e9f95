// The naming rules the program's output files share: a base name is cut only in the file's own
// name, never in a directory's, and per-channel or per-group files add a two-digit number.
#pragma once

#include <QString>
#include <cstdint>

// The path without the extension of its own file name, when that name has one: "/d/a.z44"
// gives "/d/a", "/d/mydata" stays whole, and the folder is never cut.
QString WithoutExtension(const QString& path);

// The data directory: "ShRegData" in the user's home directory.
QString DefaultDataDirectory();
// Where a path's own file name starts.
int FileNameStart(const QString& path);
// The path up to the first `extension` in its own file name ("a.z44b.z44" gives "a").
QString BaseBeforeExtension(const QString& path, const QString& extension);
// The base of `path`, then `tag` and the 1-based number of `index` in at least two digits, then
// `extension`: "out.txt", "_ch", 0 gives "out_ch01.txt".
QString NumberedFileName(const QString& path, const QString& extension, const QString& tag,
                         uint32_t index);
