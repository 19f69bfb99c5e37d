// micro_bench: one piece of the core library's work per call, for an instruction count under
// callgrind (which counts only inside the Bench* functions, see scripts/bench):
//   micro_bench keyvalue FILE   reads the last key of FILE with the key-value reader
//   micro_bench lists N         appends N items to a list and stores N keys in a hash
//   micro_bench unicode N       compares N pairs of UTF-8 texts ignoring case
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"

extern "C" {

// Not inlined, so callgrind can count them by name.
__attribute__((noinline)) int BenchKeyValue(const char *path, const char *key) {
    char value[256];
    return TLIBCFileGetKeyValue(path, key, value, sizeof value, 0);
}

__attribute__((noinline)) int BenchLists(int n) {
    TLIBSzList *list = TLIBCSzListAlloc(0);
    TLIBSzHash *hash = TLIBCSzHashAlloc(0);
    char key[32];
    int failures = 0;
    for (int i = 0; i < n && list != nullptr && hash != nullptr; ++i) {
        snprintf(key, sizeof key, "item%d", i);
        failures += TLIBCSzListAppend(&list, key) < 0 ? 1 : 0;
        failures += TLIBCSzHashSetValue(&hash, key, "value") < 0 ? 1 : 0;
    }
    TLIBCSzListFree(list);
    TLIBCSzHashFree(hash);
    return failures;
}

__attribute__((noinline)) int BenchUnicode(int n) {
    static const char *const pairs[][2] = {
        {"Größe des Volumes", "GRÖSSE DES VOLUMES"},
        {"déjà vu", "DÉJÀ VU"},
        {"ΣΊΣΥΦΟΣ", "σίσυφος"},
        {"plain ascii text", "PLAIN ASCII TEXT"},
    };
    int sum = 0;
    for (int i = 0; i < n; ++i) {
        const auto &pair = pairs[i % 4];
        sum += TLIBCUnicodeUTF8StrCaseCmp(pair[0], pair[1]);
    }
    return sum;
}

}  // extern "C"

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "keyvalue") == 0) {
        return BenchKeyValue(argv[2], "key9999") > 0 ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "lists") == 0) {
        return BenchLists(atoi(argv[2])) == 0 ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "unicode") == 0) {
        return BenchUnicode(atoi(argv[2])) >= -2 * atoi(argv[2]) ? 0 : 1;
    }
    fprintf(stderr, "usage: micro_bench keyvalue FILE | lists N | unicode N\n");
    return 2;
}
