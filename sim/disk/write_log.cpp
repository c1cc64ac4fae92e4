/*
 * Encodes and parses the binary write log. Each record is a kind byte, a disk byte, an 8-byte
 * little-endian offset, a 4-byte little-endian length and that many data bytes. Parsing keeps name
 * records in a table of disk names, and write and flush records, in file order, in the record
 * list.
 */
#include "sim/disk/write_log.h"

namespace orxsim {

namespace {

constexpr size_t kHeaderSize = 1 + 1 + 8 + 4;

void PutLe(std::string* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

uint64_t GetLe(const std::string& in, size_t at, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        // The highest byte is read first and shifted up: bytes 34 12 at `at` give 0x1234.
        value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
    }
    return value;
}

}  // namespace

std::string EncodeLogRecord(char kind, uint8_t disk, uint64_t offset, const char* data,
                            size_t length) {
    std::string out;
    out.reserve(kHeaderSize + length);
    out.push_back(kind);
    out.push_back(static_cast<char>(disk));
    PutLe(&out, offset, 8);
    PutLe(&out, length, 4);
    out.append(data, length);
    return out;
}

bool ParseWriteLog(const std::string& bytes, WriteLog* log, std::string* err) {
    log->disks.clear();
    log->records.clear();
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kHeaderSize) {
            *err = "record cut short at byte " + std::to_string(at);
            return false;
        }
        WriteLogRecord r;
        r.kind = bytes[at];
        r.disk = static_cast<uint8_t>(bytes[at + 1]);
        r.offset = GetLe(bytes, at + 2, 8);
        uint64_t length = GetLe(bytes, at + 10, 4);
        // The check subtracts, which cannot wrap because a whole header remains, instead of adding
        // length to at.
        if (bytes.size() - at - kHeaderSize < length) {
            *err = "record cut short at byte " + std::to_string(at);
            return false;
        }
        r.data = bytes.substr(at + kHeaderSize, length);
        if (r.kind == kLogName) {
            // Naming a disk again with the same name is accepted; only a different name fails.
            if (r.disk < log->disks.size() && log->disks[r.disk] != r.data) {
                *err = "disk " + std::to_string(r.disk) + " named twice";
                return false;
            }
            if (r.disk >= log->disks.size()) {
                // Growing the table leaves skipped indices with empty names. The check below
                // treats those as unnamed, as it does a disk named with empty text.
                log->disks.resize(r.disk + 1u);
            }
            log->disks[r.disk] = r.data;
        } else if (r.kind == kLogWrite || r.kind == kLogFlush) {
            if (r.disk >= log->disks.size() || log->disks[r.disk].empty()) {
                *err = "record of an unnamed disk at byte " + std::to_string(at);
                return false;
            }
            log->records.push_back(std::move(r));
        } else {
            *err = "unknown record kind at byte " + std::to_string(at);
            return false;
        }
        at += kHeaderSize + length;
    }
    return true;
}

}  // namespace orxsim
