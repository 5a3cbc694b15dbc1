/*
 * Packs an access ACL into a byte string: a version word first, then five entries, each appended
 * by one lambda.
 */
#include "support/acl_bytes.h"

#include <cstdint>

#include "support/swf_bytes.h"

std::string acl_letting_user_read(uid_t uid)
{
    std::string bytes = le32(2);
    // Both 16-bit fields go low byte first whatever the host's order: tag 0x10 becomes the bytes
    // 10 00.
    auto entry = [&bytes](uint16_t tag, uint16_t permissions, uint32_t id) {
        bytes += char(tag & 0xff);
        bytes += char(tag >> 8);
        bytes += char(permissions & 0xff);
        bytes += char(permissions >> 8);
        bytes += le32(id);
    };
    const uint32_t UNDEFINED = 0xffffffff;
    entry(0x01, 6, UNDEFINED); // user::rw-
    entry(0x02, 4, uid);       // user:UID:r--
    entry(0x04, 0, UNDEFINED); // group::---
    entry(0x10, 4, UNDEFINED); // mask::r--
    entry(0x20, 0, UNDEFINED); // other::---
    return bytes;
}
