// Direct access from the host to the device's plain directories ("/tmp",
// "/run", "/proc/sys/kernel"), which are directories of the device on the
// host: much cheaper than starting the device for each file. Paths that pass
// through a symbolic link, or that name anything but a regular file or a
// directory, are left to the device (the answer is "fall back").
#pragma once

#include <sys/types.h>

#include <string>

namespace orxsim {

enum class Direct { kDone, kMissing, kFallBack };

Direct DirectRead(const std::string& dir, const std::string& path, std::string* content);
Direct DirectWrite(const std::string& dir, const std::string& path, const std::string& content,
                   mode_t mode);
Direct DirectExists(const std::string& dir, const std::string& path);
Direct DirectRemove(const std::string& dir, const std::string& path);

}  // namespace orxsim
