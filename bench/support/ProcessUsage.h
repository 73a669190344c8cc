#pragma once

// What this process has used so far, for benchmarks that compare a screen with a reference in the same run.

#include <QByteArray>
#include <QFile>
#include <ctime>

namespace BenchProcessUsage {

inline double processCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Resident memory, or -1 when /proc cannot be read.
inline long residentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

}  // namespace BenchProcessUsage
