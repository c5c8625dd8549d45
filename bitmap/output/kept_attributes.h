// kept_attributes.h - what a replacement keeps of the file it replaces, beyond its owner, group
// and mode: its access ACL and extended attributes.
#pragma once

// Copies onto `to` the extended attributes of `from` that belong to its contents' owner rather
// than to the program: the access ACL (system.posix_acl_access), every user.* attribute and the
// SELinux label (security.selinux). File capabilities (security.capability) are left behind: a
// painted image is not the program it replaces. False, with errno, where one of them cannot be
// copied; a file system without extended attributes has none to copy.
bool copy_kept_attributes(int from, int to);
