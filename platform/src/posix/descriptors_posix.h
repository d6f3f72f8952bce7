// Helpers of the POSIX device layers (serial, parallel): the file
// system's form of a wide path, closing a descriptor once, and a self-pipe
// that wakes a poll() from another thread.
#pragma once

#include "platform/platform.h"
#include "platform/utf.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace hublane::posix {

// The file system's narrow form of a wide path; false when it has none
// (empty, an embedded NUL or an unpaired surrogate).
inline bool NativePath(const WString& path, std::string& native) noexcept
{
    try {
        native.clear();
        return !path.empty() && path.find(WideChar(0)) == WString::npos && utf::AppendUtf8(native, path);
    } catch (...) {
        return false;
    }
}

inline void CloseFd(int& fd) noexcept
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A self-pipe: Signal makes the read end readable until Drain.
struct WakePipe {
    int fds[2] = {-1, -1};

    bool Make() noexcept
    {
        if (::pipe(fds) != 0) {
            return false;
        }
        for (int fd : fds) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        return true;
    }
    void Signal() const noexcept
    {
        const char byte = 1;
        [[maybe_unused]] auto ignored = ::write(fds[1], &byte, 1);  // full pipe: already signalled
    }
    void Drain() const noexcept
    {
        char bytes[64];
        while (::read(fds[0], bytes, sizeof bytes) > 0) {
        }
    }
    void Destroy() noexcept
    {
        CloseFd(fds[0]);
        CloseFd(fds[1]);
    }
};

}  // namespace hublane::posix
