// clone_choice.h - whether a new output starts as a clone of the target, sharing its blocks.
#pragma once

// An OutputContent's share: makes the new, empty file `fd` a clone of the transfer's target
// (`context`) where the file system shares blocks and sampled pieces show that painting changes
// few of the target's blocks; true where it did. The transfer then writes only the changed
// blocks.
bool clone_target_if_few_blocks_change(void* context, int fd);
