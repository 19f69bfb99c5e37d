// What every call the library stands in for needs: to be seen by the program's dynamic linker,
// and to reach the call of libc it stands in for.
#ifndef TOOLS_CALLREC_INTERPOSE_H
#define TOOLS_CALLREC_INTERPOSE_H

#include <dlfcn.h>

// The library is built with hidden visibility, so that none of its own helpers is bound in
// place of a function of the program's of the same name: only the calls it stands in for are
// exported, each marked with this.
#define CALLREC_EXPORT __attribute__((visibility("default")))

namespace callrec {

// The definition of name after this library's own: libc's.
template <typename Function>
Function Next(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace callrec

#endif
