// The write log of the logging disk (orx-writelog): every write and every
// flush that reached a disk image, in the order they reached it. Binary
// records, little-endian: kind (1 byte), disk (1 byte), offset (8 bytes),
// length (4 bytes), then length bytes of data.
//   'N' names disk `disk` (data: the image's name, e.g. "quilboot2.img")
//   'W' a write of the data at offset
//   'F' a flush of the disk (fsync of its image): what came before is durable
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orxsim {

inline constexpr char kLogName = 'N';
inline constexpr char kLogWrite = 'W';
inline constexpr char kLogFlush = 'F';
// A disk index is one byte.
inline constexpr size_t kLogMaxDisks = 255;

struct WriteLogRecord {
    char kind = 0;
    uint8_t disk = 0;
    uint64_t offset = 0;
    std::string data;
};

// The encoded record.
std::string EncodeLogRecord(char kind, uint8_t disk, uint64_t offset, const char* data,
                            size_t length);

struct WriteLog {
    std::vector<std::string> disks;       // name per disk index
    std::vector<WriteLogRecord> records;  // 'W' and 'F' only, in order
};

// Parses a whole log. A damaged log (unknown kind, a record cut short, a write
// or flush of a disk that was never named, or one named twice differently)
// gives false with the reason.
bool ParseWriteLog(const std::string& bytes, WriteLog* log, std::string* err);

}  // namespace orxsim
