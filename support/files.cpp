/*
 * Opens the folder part of a path and fsyncs it; a name without a slash stands for ".".
 */
#include "support/files.h"

#include <fcntl.h>
#include <unistd.h>

void sync_folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}
