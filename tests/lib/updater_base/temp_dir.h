// A private temporary directory for host tests, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Makes a unique directory under the system temp path. If mkdtemp fails, path_ stays empty and
// ok() is false. Copying is deleted, so only one object ever removes the tree.
class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "updt-test-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            path_ = pattern;
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ignored;
            // Removal errors go into ignored, so the destructor does not throw.
            std::filesystem::remove_all(path_, ignored);
        }
    }

    bool ok() const { return !path_.empty(); }
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    const std::string& root() const { return path_; }

  private:
    std::string path_;
};

inline std::string ReadFileBytes(const std::string& path) {
    // A file that cannot be opened gives an empty string, because inserting the buffer of a failed
    // stream copies nothing.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}
