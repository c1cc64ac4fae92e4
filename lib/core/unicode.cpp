/*
 * Upper-cases UTF-8 and UTF-16 text and compares UTF-8 strings without regard to case, using the
 * ICU functions in the table that IcuLoad returns. A comparison converts each string to UTF-16 and
 * upper-cases it with root-locale rules. It then orders the two results with a single root-locale
 * collator, opened on first use under collatorMutex and reused by later calls. Intermediate
 * buffers come from malloc and are held by ScopedMalloc. Each failure records a LibError code and
 * returns -1, or -2 for a comparison.
 */
#include "lib/core/unicode.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/core/lib_error.h"
#include "lib/core/scoped.h"
#include "lib/core/unicode_icu.h"

namespace {

// The root locale: comparison and case mapping do not depend on the user's language.
constexpr const char* kRootLocale = "";

// Guards the first opening of collator, so concurrent first callers share one collator instead of
// each opening their own.
std::mutex collatorMutex;
UCollator* collator = nullptr;

UChar* AllocUnits(size_t units) {
    return static_cast<UChar*>(malloc(units * sizeof(UChar)));
}

// The ICU table, or null with LibError recorded when ICU cannot be loaded.
const IcuApi* Icu() {
    const IcuApi* icu = IcuLoad();
    if (!icu) {
        LIB_ERROR_SET(ERR_UNICODE);
    }
    return icu;
}

// UTF-8 to UTF-16 in a malloc'd buffer of 2 * length + 1 units. Returns the
// UTF-16 length, or -1 with LibError recorded.
int ToUtf16(const IcuApi* icu, const char* text, ScopedMalloc<UChar>& out) {
    size_t length = strlen(text);
    // A UTF-8 text of n bytes decodes to at most n UTF-16 units, so 2n + 1 units always holds the
    // result and its terminator.
    size_t capacity = 2 * length + 1;
    out.ptr = AllocUnits(capacity);
    if (!out.ptr) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return -1;
    }
    int32_t converted = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu->strFromUtf8(out.ptr, static_cast<int32_t>(capacity), &converted, text,
                     static_cast<int32_t>(length), &status);
    if (U_FAILURE(status)) {
        LIB_ERROR_SET(ERR_UNICODE);
        return -1;
    }
    return converted;
}

// Upper-cases UTF-16 text into a malloc'd buffer of 2 * length + 1 units
// (grown when the mapping needs more). Returns the length, or -1.
int ToUpper16(const UChar* text, int length, ScopedMalloc<UChar>& out) {
    // Upper-casing can lengthen the text. When 2n + 1 units are not enough,
    // QLIBCUnicodeUtf16StrUpper reallocates through &out.ptr, so the holder ends up with the grown
    // buffer.
    int capacity = 2 * length + 1;
    out.ptr = AllocUnits(static_cast<size_t>(capacity));
    if (!out.ptr) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return -1;
    }
    return QLIBCUnicodeUtf16StrUpper(text, &out.ptr, capacity);
}

// UTF-8 text upper-cased, as UTF-16 in upper. Returns its length, or -1.
int Utf8ToUpper16(const IcuApi* icu, const char* text, ScopedMalloc<UChar>& upper) {
    ScopedMalloc<UChar> wide;
    int length = ToUtf16(icu, text, wide);
    if (length < 0) {
        return -1;
    }
    return ToUpper16(wide.ptr, length, upper);
}

}  // namespace

UCollator* QLIBCUnicodeOpenCollator() {
    std::lock_guard<std::mutex> hold(collatorMutex);
    if (!collator) {
        const IcuApi* icu = IcuLoad();
        if (!icu) {
            LIB_ERROR_SET(ERR_OPEN);
            return nullptr;
        }
        UErrorCode status = U_ZERO_ERROR;
        UCollator* opened = icu->collatorOpen(kRootLocale, &status);
        // A collator returned alongside a failure status is closed before returning, so no
        // half-opened collator is kept.
        if (U_FAILURE(status) || !opened) {
            if (opened) {
                icu->collatorClose(opened);
            }
            LIB_ERROR_SET(ERR_OPEN);
            return nullptr;
        }
        collator = opened;
    }
    return collator;
}

int QLIBCUnicodeUtf16StrUpper(const UChar* text, UChar** out, int capacity) {
    if (!text || !out || capacity <= 0) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    const IcuApi* icu = Icu();
    if (!icu) {
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    // A source length of -1 tells ICU the text is NUL-terminated. On overflow ICU still returns
    // the full length it needs.
    int32_t length = icu->strToUpper(*out, capacity, text, -1, kRootLocale, &status);
    // A result that fills the buffer exactly is not terminated: it is grown
    // like one that overflows, so the caller always gets a NUL.
    if ((U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) && length >= capacity) {
        // Grows to exactly the length ICU reported plus one unit. For example, with capacity 5 and
        // a needed length of 7, the buffer becomes 8 units and the mapping runs again with
        // capacity 8.
        UChar* grown =
            static_cast<UChar*>(realloc(*out, (static_cast<size_t>(length) + 1) * sizeof(UChar)));
        if (!grown) {
            LIB_ERROR_SET(ERR_NO_MEMORY);
            return -1;
        }
        *out = grown;
        status = U_ZERO_ERROR;
        length = icu->strToUpper(*out, length + 1, text, -1, kRootLocale, &status);
    }
    if (U_FAILURE(status)) {
        LIB_ERROR_SET(ERR_UNICODE);
        return -1;
    }
    return length;
}

int QLIBCUnicodeUtf8StrCaseCmp(const char* a, const char* b) {
    if (!a || !b) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator* coll = QLIBCUnicodeOpenCollator();
    // Icu() is only consulted once the collator opened. If it did not, the function returns -2
    // with ERR_OPEN already recorded.
    const IcuApi* icu = coll ? Icu() : nullptr;
    if (!icu) {
        return -2;
    }
    ScopedMalloc<UChar> upperA;
    ScopedMalloc<UChar> upperB;
    // Both sides are upper-cased before collation, so "abc" and "ABC" reach the collator as the
    // same text and compare as 0.
    if (Utf8ToUpper16(icu, a, upperA) < 0 || Utf8ToUpper16(icu, b, upperB) < 0) {
        return -2;
    }
    // UCOL_GREATER and any other result both map to 1.
    switch (icu->collatorCompare(coll, upperA.ptr, -1, upperB.ptr, -1)) {
        case UCOL_LESS:
            return -1;
        case UCOL_EQUAL:
            return 0;
        default:
            return 1;
    }
}

int QLIBCUnicodeUtf8StrUpper(const char* text, char* out, int size) {
    if (!text || size < 0 || (size > 0 && !out)) {
        LIB_ERROR_SET(ERR_BAD_PARAMETER);
        return -1;
    }
    // An empty text is answered before ICU is loaded, so it succeeds even where ICU is absent.
    if (!*text) {
        if (size > 0) {
            out[0] = '\0';
        }
        return 0;
    }
    const IcuApi* icu = Icu();
    if (!icu) {
        return -1;
    }
    ScopedMalloc<UChar> upper;
    int length16 = Utf8ToUpper16(icu, text, upper);
    if (length16 < 0) {
        return -1;
    }
    // Each UTF-16 unit yields at most 3 UTF-8 bytes, so 6 bytes per unit plus a terminator always
    // suffices.
    size_t capacity = 6 * static_cast<size_t>(length16) + 1;
    ScopedMalloc<char> utf8(static_cast<char*>(malloc(capacity)));
    if (!utf8.ptr) {
        LIB_ERROR_SET(ERR_NO_MEMORY);
        return -1;
    }
    int32_t length8 = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu->strToUtf8(utf8.ptr, static_cast<int32_t>(capacity), &length8, upper.ptr, length16,
                   &status);
    if (U_FAILURE(status)) {
        LIB_ERROR_SET(ERR_UNICODE);
        return -1;
    }
    // The caller's buffer needs length8 + 1 bytes. For "abc", size 4 gives "ABC", while size 3
    // leaves an empty string and still returns 3, telling the caller what size is needed.
    if (size > 0) {
        if (length8 >= size) {
            out[0] = '\0';
        } else {
            memcpy(out, utf8.ptr, static_cast<size_t>(length8));
            out[length8] = '\0';
        }
    }
    return length8;
}
