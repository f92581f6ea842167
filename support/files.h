// The folder sync moved to platform/files.h with the rest of the writing of
// files beside their target. This header stays only for the record store's
// one caller until it includes platform/files.h itself; nothing new uses it.
#pragma once

#include "platform/files.h"

inline void sync_folder_of(const std::string &path) {
  file_sync_folder_of(path);
}
