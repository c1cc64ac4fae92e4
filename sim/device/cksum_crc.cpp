/*
 * Computes the POSIX cksum CRC and the sampled four-byte sum that make up a manifest line.
 * PosixCksum feeds every data byte through a 256-entry table, built once on first use, then
 * appends the length with PosixCrcFinish. SampleContent picks an offset that keeps four bytes
 * inside the data. ManifestLine joins the CRC, size, name, size plus offset, and sum into one
 * line.
 */
#include "sim/device/cksum_crc.h"

#include <cstdio>

namespace orxsim {

namespace {

constexpr uint32_t kCrcPolynomial = 0x04C11DB7;
// Sample sum of an empty regular file.
constexpr int64_t kEmptyFileSampleSum = 2767;

struct CrcTable {
    uint32_t entry[256];
    CrcTable() {
        // Each entry is the byte shifted to the top of a 32-bit word and run through eight
        // MSB-first steps with the polynomial.
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 0x80000000u) ? (c << 1) ^ kCrcPolynomial : c << 1;
            }
            entry[i] = c;
        }
    }
};

const CrcTable& Table() {
    static const CrcTable table;
    return table;
}

}  // namespace

uint32_t PosixCrcUpdate(uint32_t crc, const unsigned char* data, size_t length) {
    const CrcTable& t = Table();
    for (size_t i = 0; i < length; ++i) {
        crc = (crc << 8) ^ t.entry[((crc >> 24) ^ data[i]) & 0xFF];
    }
    return crc;
}

uint32_t PosixCrcFinish(uint32_t crc, uint64_t length) {
    // The length is fed low byte first, and only as many bytes as it needs: 300 feeds 0x2C and
    // then 0x01, while 0 feeds none.
    for (; length != 0; length >>= 8) {
        unsigned char byte = static_cast<unsigned char>(length & 0xFF);
        crc = PosixCrcUpdate(crc, &byte, 1);
    }
    return ~crc;
}

uint32_t PosixCksum(const std::string& data) {
    uint32_t crc =
        PosixCrcUpdate(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return PosixCrcFinish(crc, data.size());
}

CksumSample SampleContent(const std::string& data, uint64_t pick) {
    CksumSample s;
    int64_t size = static_cast<int64_t>(data.size());
    if (size == 0) {
        s.sum = kEmptyFileSampleSum;
        return s;
    }
    int64_t offset = static_cast<int64_t>(pick % static_cast<uint64_t>(size));
    // Keep four bytes inside the file, as the reader does.
    if (offset + 3 >= size) {
        if (offset > 3) {
            offset -= 4;
        } else {
            offset = size < 4 ? 0 : size - 4;
        }
    }
    int64_t count = size < 4 ? size : 4;
    for (int64_t i = 0; i < count; ++i) {
        s.sum += static_cast<unsigned char>(data[static_cast<size_t>(offset + i)]);
    }
    s.offset = offset;
    return s;
}

std::string ManifestLine(const std::string& name, const std::string& data, uint64_t pick) {
    CksumSample s = SampleContent(data, pick);
    char tail[64];
    // The fourth field is the size plus the offset actually used, so a reader can recover that
    // offset.
    long long end = static_cast<long long>(data.size()) + static_cast<long long>(s.offset);
    snprintf(tail, sizeof(tail), " %lld %lld\n", end, static_cast<long long>(s.sum));
    return std::to_string(PosixCksum(data)) + " " + std::to_string(data.size()) + " " + name + tail;
}

}  // namespace orxsim
