// Leaks one block and exits 0: the sanitizer build's proof that a leak in an appliance fails
// the run although the command succeeds.
#include <cstdlib>

namespace {
void *volatile held;
}

int main() {
    held = malloc(64);
    held = nullptr;
    return 0;
}
