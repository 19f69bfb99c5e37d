/*
 * Defines the settings shared across the program with their starting values, and a copy that cuts
 * text to its buffer.
 */
#include <cstring>

#include "updater/updater.h"

char UPDTVolumePath[kVolumePathSize] = "/volume1";
char UPDTUpdaterDir[kUpdaterDirSize] = "";
char UPDTLanguage[kLanguageSize] = "enu";
int UPDTGroupUpdate = 0;
int UPDTEmmcBoot = 0;
int UPDTNetworkInstall = 0;
char UPDTProgramPath[kProgramPathSize] = "";

void UPDTCopyCut(char *dst, std::size_t size, const char *src) {
    if (size == 0) {
        return;
    }
    // One byte stays free for the terminator: size 4 and "volume" give "vol". A null src gives an
    // empty string.
    std::size_t len = src != nullptr ? strnlen(src, size - 1) : 0;
    memcpy(dst, src != nullptr ? src : "", len);
    dst[len] = '\0';
}
