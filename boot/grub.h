// GRUB EFI loader update on the factory partition.
#pragma once

// 0 nothing installed, 1 loader replaced, -1 failure.
int QUILGrubUpdate();
