// The checksum record of the staged system archive.
#pragma once

// Writes "checksum.quil" beside the archive with the archive's manifest line.
// 0, or -1 (logged).
int UPDTWriteArchiveChecksum(const char* archivePath);
