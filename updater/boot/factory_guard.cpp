#include "updater/boot/factory_guard.h"

#include <utility>

namespace {

std::function<bool()> g_guard;
bool g_passed = false;

}  // namespace

FactoryWriteGuard::FactoryWriteGuard(std::function<bool()> guard) {
    g_guard = std::move(guard);
    g_passed = false;
}

FactoryWriteGuard::~FactoryWriteGuard() {
    g_guard = nullptr;
    g_passed = false;
}

bool UPDTGuardFactoryWrite() {
    if (!g_guard || g_passed) {
        return true;
    }
    g_passed = g_guard();
    return g_passed;
}
