#include "QUORUtility.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace {

// One lock for all logs: lines of two threads never interleave, even in one file.
std::mutex logMutex;

void FormatTimestamp(char* text, std::size_t size) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char seconds[32];
    strftime(seconds, sizeof seconds, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text, size, "%s.%03d", seconds, static_cast<int>(now.tv_usec / 1000) % 1000);
}

} // namespace

void c_lprintf(const c_logdesc* log, int level, int sourceLine, const char* format, ...) {
    if (log == nullptr || log->fileName == nullptr || format == nullptr)
        return;
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // A message may end in its own newline; the line gets one newline all the same.
    const std::size_t length = std::strlen(message);
    if (length > 0 && message[length - 1] == '\n')
        message[length - 1] = '\0';
    char timestamp[64];
    FormatTimestamp(timestamp, sizeof timestamp);

    std::lock_guard<std::mutex> lock(logMutex);
    // Opened per line: failures are rare, and the file is then never held open by the library.
    std::FILE* file = std::fopen(log->fileName, "a");
    if (file == nullptr)
        return;
    std::fprintf(file, "%s [%s] level %d line %d: %s\n", timestamp,
                 log->sourceName ? log->sourceName : "", level, sourceLine, message);
    std::fclose(file);
}
