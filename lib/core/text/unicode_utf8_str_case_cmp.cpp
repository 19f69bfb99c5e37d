#include "core/errors/err_state.h"
#include "core/text/unicode_internal.h"

namespace {
constexpr int kCompareError = -2;
}

// Upper-casing first makes the comparison ignore case for the whole of Unicode (sharp s
// against "SS" included); the root collator still weighs accents and script order.
extern "C" int TLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        KELO_ERR_SET(ERR_BAD_PARAMETERS);
        return kCompareError;
    }
    UCollator *collator = TLIBCUnicodeOpenCollator();
    if (collator == nullptr) {
        return kCompareError;
    }
    kelo::UpperUtf16 upperA;
    kelo::UpperUtf16 upperB;
    if (int err = upperA.Build(a); err != ERR_NONE) {
        KELO_ERR_SET_IF_CODE(err);
        return kCompareError;
    }
    if (int err = upperB.Build(b); err != ERR_NONE) {
        KELO_ERR_SET_IF_CODE(err);
        return kCompareError;
    }
    return kelo::CollateUpper(collator, upperA, upperB);
}
