// The on-disk version check run mode (network installer).
#pragma once

int UPDTCheckVersionOnDisk();
