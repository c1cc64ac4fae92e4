// The checksum that the device's "/usr/bin/cksum" prints (the POSIX CRC over the
// bytes followed by their length), and the sampled byte sum that a manifest line
// stores next to it. Both the stand-in tool and the patch builder use these, so
// every manifest writer and reader in a simulated device agrees.
#pragma once

#include <cstdint>
#include <string>

namespace orxsim {

uint32_t PosixCrcUpdate(uint32_t crc, const unsigned char* data, size_t length);
uint32_t PosixCrcFinish(uint32_t crc, uint64_t length);
uint32_t PosixCksum(const std::string& data);

// Sample of a regular file of this content: `pick` chooses the raw offset
// (taken modulo the size). Returns the offset actually used and the byte sum.
struct CksumSample {
    int64_t offset = 0;
    int64_t sum = 0;
};
CksumSample SampleContent(const std::string& data, uint64_t pick);

// One manifest file line "<crc> <size> <name> <size+offset> <sum>\n".
std::string ManifestLine(const std::string& name, const std::string& data, uint64_t pick);

}  // namespace orxsim
