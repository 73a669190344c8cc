#pragma once

#include <QThreadPool>

// The threads for work that waits: on the helper, the network, a child process or the disk. Qt 6.4 draws and
// converts images on the global pool and waits for it on the window's thread, so on a machine of two processors two
// such waits there froze the window until they ended.
namespace BlockingWork {

QThreadPool* pool();

}  // namespace BlockingWork
