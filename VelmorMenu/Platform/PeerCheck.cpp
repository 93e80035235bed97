/*
 * Answers two ownership questions from kernel data: who may write a folder, and who holds a
 * socket's other end.
 */
#include "Platform/PeerCheck.h"

#include <sys/socket.h>
#include <sys/stat.h>

namespace velmor {

bool rootOnlyFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    // A root-owned folder with mode 0755 passes; 0775 fails on the group bit.
    return S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<uid_t> peerUid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

}  // namespace velmor
