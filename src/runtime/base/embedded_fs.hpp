// A read-only file tree carried inside the program: files generated into the
// binary at build time, listed by directory and read by slash-separated path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/result.hpp"

namespace tamsel {

struct EmbeddedFile {
  std::string_view path;  // slash-separated, relative to the tree's root
  std::string_view data;
};

class EmbeddedFS {
 public:
  struct DirEntry {
    std::string name;
    bool isDir = false;
  };

  EmbeddedFS(const EmbeddedFile* files, size_t count) : files_(files), count_(count) {}

  // The entries directly under `dir` ("." or "" is the root), sorted by name.
  Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;
  Result<std::string> ReadFile(std::string_view path) const;

 private:
  const EmbeddedFile* files_;
  size_t count_;
};

}  // namespace tamsel
