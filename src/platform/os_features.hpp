#pragma once

// Which of the system's own facilities this build uses, decided here once. A portable build
// (KV_PORTABLE) uses none that macOS lacks, so Linux builds and tests the paths macOS takes.
// Each macro is defined as 1 or not at all.

#if defined(__linux__) && !defined(KV_PORTABLE)
#define KV_USE_INOTIFY 1
#define KV_USE_LINUX_SENDFILE 1
#define KV_USE_COPY_FILE_RANGE 1
#include <fcntl.h>
#if defined(O_TMPFILE)
#define KV_USE_O_TMPFILE 1
#endif
#endif

#if defined(__APPLE__)
#define KV_USE_KQUEUE 1
#define KV_USE_BSD_SENDFILE 1
#endif
