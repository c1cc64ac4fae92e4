#include "lib/core/program_image.h"

#include <link.h>
#include <sys/auxv.h>

bool QLIBCHasDynamicLoader() {
    // The program's own headers, as the kernel mapped them: a dynamically
    // linked program names its loader there, also when the loader was started
    // by hand with the program as its argument.
    const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    unsigned long count = getauxval(AT_PHNUM);
    for (unsigned long i = 0; headers && i < count; ++i) {
        if (headers[i].p_type == PT_INTERP) {
            return true;
        }
    }
    return false;
}
