// POSIX ACLs as the kernel stores them in system.posix_acl_access, for
// tests that give a file one with setxattr.
#pragma once

#include <string>
#include <sys/types.h>

// "user::rw-, user:UID:r--, group::---, mask::r--, other::---": a private
// file that one more user may read, as setfacl -m u:UID:r makes of a 0600
// file. Little-endian: version 2, then (tag, permissions, id) entries in
// tag order.
std::string acl_letting_user_read(uid_t uid);
