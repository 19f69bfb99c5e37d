// Whether an internal volume has room for the release's packages: the driver's space check and
// the precheck run's full-volume finding ask the same question under their own names.
#ifndef UPDATER_CHECKS_VOLUME_ROOM_H
#define UPDATER_CHECKS_VOLUME_ROOM_H

#include <cstdint>

inline constexpr int kVolumeRoomFound = 0;
inline constexpr int kVolumeRoomNone = -1;     // internal volumes exist, none has the room
inline constexpr int kVolumeRoomUnknown = -2;  // the volumes could not be listed

// Scans the read-write "/volume" mounts for an internal volume with more than needKB KiB
// available; external ones do not count, and with no internal volume at all there is room.
// The lines it logs carry caller as the check's name; the last one, "<caller>, err=<0|-1>",
// is left to the caller when the result is kVolumeRoomNone, so that it can first say why.
[[nodiscard]] int FindInternalVolumeRoom(const char *caller, std::int64_t needKB);

#endif
