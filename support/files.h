// Helpers for files that are written beside their target and renamed onto it.
#pragma once

#include <string>

// Syncs the folder that holds `path`, so that a rename in it is on the disk
// when this returns. A failure is not reported: the rename is done by then,
// and nothing could undo it.
void sync_folder_of(const std::string &path);
