// Whether a file is at a path, for the checks that only ask whether a tool, a marker or a
// release's file is there.
#ifndef UPDATER_BASE_PATH_EXISTS_H
#define UPDATER_BASE_PATH_EXISTS_H

// True when a file of any kind is at path, a symbolic link followed: a link that leads
// nowhere counts as absent. Asked with the effective ids, so a test that raised them to
// root's sees what root sees.
bool UPDTPathExists(const char *path);

#endif
