// GRUB EFI loader update on the factory partition.
#pragma once

#include "lib/updater_base/patch_dir.h"

// Decides from the model, the running build and the two GRUB versions whether
// the patch's loader goes to "EFI/boot/" of the factory partition (also when
// the loader there does not pass its own manifest), and installs
// it with its manifest line and the new "GRUB_VER", all taken from patch (its
// shell lines start there). 0 nothing installed, 1 loader replaced (verify
// it), -1 failure: also a factory partition that cannot be mounted to read its
// version, and a version file or directory that was written but could not be
// flushed or put in place (a failing disk is never "nothing to do"). The
// factory partition is unmounted and the boot lock free on every return.
int QUILGrubUpdate(const PatchDir& patch);
