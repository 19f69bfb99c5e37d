// Signals held during a firmware write.
#ifndef UPDATER_BASE_HELD_SIGNALS_H
#define UPDATER_BASE_HELD_SIGNALS_H

#include <signal.h>

// While one lives, SIGTERM, SIGINT and SIGHUP (a watchdog, an operator's kill, a terminal's
// Ctrl-C or hang-up) are blocked, so the updater is not ended while the firmware writer it
// waits for runs; the release puts the mask back as it was, and a signal that came meanwhile
// is taken then: the updater ends as it would have, only after the writer's end. Blocked for
// the calling thread, which holds them for the process because the updater runs no other
// thread while a firmware writer runs. SIGKILL cannot be held: the writer then runs on alone.
class SignalsHeldForFirmwareWrite {
  public:
    SignalsHeldForFirmwareWrite();
    ~SignalsHeldForFirmwareWrite();
    SignalsHeldForFirmwareWrite(const SignalsHeldForFirmwareWrite &) = delete;
    SignalsHeldForFirmwareWrite &operator=(const SignalsHeldForFirmwareWrite &) = delete;

  private:
    sigset_t previous_;
    bool held_;
};

#endif
