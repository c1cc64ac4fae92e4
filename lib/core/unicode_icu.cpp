#include "lib/core/unicode_icu.h"

#include <dlfcn.h>
#include <unicode/uvernum.h>

#include <mutex>

#include "lib/core/program_image.h"

namespace {

#define ICU_STRINGIZE2(x) #x
#define ICU_STRINGIZE(x) ICU_STRINGIZE2(x)

// The libraries by soname, of the major version of the headers we built with;
// the Debian package of a dynamically linked program must declare them (they
// are not in its NEEDED list): libicuuc.so.<major> and libicui18n.so.<major>.
constexpr const char* kIcuCommonLib = "libicuuc.so." ICU_STRINGIZE(U_ICU_VERSION_MAJOR_NUM);
constexpr const char* kIcuI18nLib = "libicui18n.so." ICU_STRINGIZE(U_ICU_VERSION_MAJOR_NUM);

// ICU's headers rename every entry point to carry the version suffix
// (u_strToUpper becomes u_strToUpper_72); stringizing the macro gives the
// versioned name the library exports.
#define ICU_SYMBOL_NAME(name) ICU_STRINGIZE(name)

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(dlsym(library, name));
    return *out != nullptr;
}

std::mutex loadMutex;
IcuApi loaded = {};
bool isLoaded = false;

}  // namespace

int IcuLoadFrom(const char* commonLib, const char* i18nLib, IcuApi* api) {
    void* common = dlopen(commonLib, RTLD_NOW | RTLD_LOCAL);
    if (!common) {
        return -1;
    }
    void* i18n = dlopen(i18nLib, RTLD_NOW | RTLD_LOCAL);
    if (!i18n) {
        (void)dlclose(common);
        return -1;
    }
    IcuApi table = {};
    bool ok = Resolve(common, ICU_SYMBOL_NAME(u_strFromUTF8), &table.strFromUtf8) &&
              Resolve(common, ICU_SYMBOL_NAME(u_strToUTF8), &table.strToUtf8) &&
              Resolve(common, ICU_SYMBOL_NAME(u_strToUpper), &table.strToUpper) &&
              Resolve(i18n, ICU_SYMBOL_NAME(ucol_open), &table.collatorOpen) &&
              Resolve(i18n, ICU_SYMBOL_NAME(ucol_close), &table.collatorClose) &&
              Resolve(i18n, ICU_SYMBOL_NAME(ucol_strcoll), &table.collatorCompare);
    if (!ok) {
        (void)dlclose(i18n);
        (void)dlclose(common);
        return -1;
    }
    *api = table;
    return 0;
}

const IcuApi* IcuLoad() {
    // A static program has no loader of its own to share the C library with
    // the libraries it would open: ICU is absent there, and every function
    // that needs it reports its failure.
    if (!QLIBCHasDynamicLoader()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(loadMutex);
    if (!isLoaded) {
        isLoaded = IcuLoadFrom(kIcuCommonLib, kIcuI18nLib, &loaded) == 0;
    }
    return isLoaded ? &loaded : nullptr;
}
