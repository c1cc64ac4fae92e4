// The room a boot set replace needs on its partition.
#pragma once

#include <string>

#include "boot/boot_set.h"

// Whether the file system of dirfd lacks the room for a copy of source (its
// blocks as root may use them, with a margin for the file's own indirect
// blocks): a copy that failed there failed for want of room.
bool BootSetLacksRoomFor(int dirfd, const std::string& source);

// Whether files, one at a time in their order, each fit at worst in the room
// that removing its old file frees (the old file's blocks, when no other name
// holds them). When one does not, *failed is its index and its old file may
// not go: it would leave its name without a file. An unknown room lets the
// copies tell.
bool BootSetFitsOneAtATime(int dirfd, const BootSetFile* files, int count, int* failed);
