// The one kind of child that is not tied to the run's life (UPDTTieChildrenToRun, updater.h).
#ifndef UPDATER_BASE_CHILD_GUARD_H
#define UPDATER_BASE_CHILD_GUARD_H

// While one lives, a fork from this thread starts a writer of firmware or of a boot loader
// that cannot be redone: stopped half-way it leaves what no later run can repair, so it must
// run to its end even when the updater is killed. The fork handler gives that child no
// parent-death signal, a session of its own (a terminal's signals to the run's foreground
// group do not reach it), every signal at its default action and none blocked.
// Exactly one fork belongs inside the scope: the writer's. Works through the handler that
// UPDTTieChildrenToRun registers.
class FirmwareWriterFork {
  public:
    FirmwareWriterFork();
    ~FirmwareWriterFork();
    FirmwareWriterFork(const FirmwareWriterFork &) = delete;
    FirmwareWriterFork &operator=(const FirmwareWriterFork &) = delete;

  private:
    bool previous_;
};

#endif
