#pragma once
// A take identity for a directory (fixed take id, epoch and nonce; the directory's
// device and inode) and its 84-byte hand-off message, as the app builds them.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "recording/take_handoff.h"

namespace vltest {

inline vl::VLTakeIdentity takeIdentityOf(int dirFd) {
    struct stat st {};
    ::fstat(dirFd, &st);
    vl::VLTakeIdentity id{};
    for (int i = 0; i < 16; ++i) {
        id.takeID[i] = static_cast<std::uint8_t>(0x10 + i);
        id.epoch[i] = static_cast<std::uint8_t>(0x40 + i);
    }
    for (int i = 0; i < 32; ++i) id.nonce[i] = static_cast<std::uint8_t>(0x80 + i);
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    return id;
}

inline void takeWireMessage(const vl::VLTakeIdentity& id, std::uint8_t* out) {
    std::memcpy(out, "STF1", 4);
    std::memcpy(out + 4, id.takeID, 16);
    std::memcpy(out + 20, id.epoch, 16);
    std::memcpy(out + 36, id.nonce, 32);
    for (int i = 0; i < 8; ++i) {
        out[68 + i] = static_cast<std::uint8_t>(id.device >> (56 - 8 * i));
        out[76 + i] = static_cast<std::uint8_t>(id.inode >> (56 - 8 * i));
    }
}

}  // namespace vltest
