// The built program itself: the shared libraries it loads at every start.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/fixture/sim_device.h"

namespace {

// The DT_NEEDED entries of a 64-bit ELF file into needed; false when it
// cannot be read. A static program has none.
bool NeededLibraries(const std::string& path, std::vector<std::string>* needed) {
    std::ifstream in(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(Elf64_Ehdr) || image.compare(0, SELFMAG, ELFMAG) != 0) {
        return false;
    }
    Elf64_Ehdr header;
    memcpy(&header, image.data(), sizeof(header));
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        size_t at = header.e_shoff + static_cast<size_t>(i) * header.e_shentsize;
        if (at + sizeof(section) > image.size()) {
            return false;
        }
        memcpy(&section, image.data() + at, sizeof(section));
        if (section.sh_type != SHT_DYNAMIC) {
            continue;
        }
        Elf64_Shdr strings;
        memcpy(&strings, image.data() + header.e_shoff + section.sh_link * header.e_shentsize,
               sizeof(strings));
        for (size_t off = 0; off + sizeof(Elf64_Dyn) <= section.sh_size; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn entry;
            memcpy(&entry, image.data() + section.sh_offset + off, sizeof(entry));
            if (entry.d_tag == DT_NEEDED) {
                needed->emplace_back(image.c_str() + strings.sh_offset + entry.d_un.d_val);
            }
        }
    }
    return true;
}

// ICU serves only string list modes that no run mode uses: it is loaded when
// first asked for, so no start of the program pays for loading it.
TEST(ProgramImage, StartsWithoutLoadingIcu) {
    std::vector<std::string> needed;
    ASSERT_TRUE(NeededLibraries(orxsim::UpdaterPath(), &needed)) << orxsim::UpdaterPath();
    for (const std::string& library : needed) {
        EXPECT_NE(library.rfind("libicu", 0), 0u) << library;
    }
}

}  // namespace
