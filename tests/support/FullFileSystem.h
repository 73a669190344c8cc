#pragma once

#include <sys/mount.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <string>

#include "support/PrivateMounts.h"

namespace QuillmereTest {

// A small file system of the test's own on a folder, seen only by the calling thread (a private mount namespace):
// root's writes fail only on a full disk, which fill() makes of it. Needs root.
class FullFileSystem {
public:
    explicit FullFileSystem(const QString& folder) : folder_(folder.toStdString()) {
        if (!mounts_.entered()) {
            error_ = mounts_.error();
        } else if (!QDir().mkpath(folder)) {
            error_ = "cannot make " + folder_;
        } else if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            error_ = "mount tmpfs on " + folder_ + ": " + std::strerror(errno);
        } else {
            mounted_ = true;
        }
    }
    ~FullFileSystem() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Takes up the room left with a file of its own.
    void fill() const {
        QFile filler(QString::fromStdString(folder_ + "/filler"));
        if (!filler.open(QIODevice::WriteOnly)) return;
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }

private:
    PrivateMounts mounts_;
    std::string folder_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace QuillmereTest
