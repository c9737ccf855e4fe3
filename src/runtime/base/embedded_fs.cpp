/*
 * Serves listings and contents from a flat array of path and data pairs, in which directories
 * exist only as path prefixes. Both methods clean the asked path and then scan the array.
 */
#include "runtime/base/embedded_fs.hpp"

#include <algorithm>
#include <set>

namespace tamsel {

namespace {

std::string Clean(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == ".") return "";
  return std::string(path);
}

}  // namespace

Result<std::vector<EmbeddedFS::DirEntry>> EmbeddedFS::ReadDir(std::string_view dir) const {
  // The added slash keeps a directory "ab" from matching the file "abc/x".
  const std::string prefix = Clean(dir).empty() ? "" : Clean(dir) + "/";
  std::set<std::string> files;
  std::set<std::string> dirs;
  // The root is found even in an empty tree; another directory needs at least one path under it.
  bool found = prefix.empty();
  for (size_t i = 0; i < count_; ++i) {
    std::string_view path = files_[i].path;
    if (path.substr(0, prefix.size()) != prefix) continue;
    found = true;
    path.remove_prefix(prefix.size());
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      files.emplace(path);
    } else {
      // Several files can name the same directory, and the set keeps it once: "a/b/x" and "a/b/y"
      // list a single "b" under "a".
      dirs.emplace(path.substr(0, slash));
    }
  }
  if (!found) return Error("open " + std::string(dir) + ": file does not exist");
  std::vector<DirEntry> out;
  for (const auto& name : files) out.push_back(DirEntry{name, false});
  for (const auto& name : dirs) out.push_back(DirEntry{name, true});
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> EmbeddedFS::ReadFile(std::string_view path) const {
  const std::string want = Clean(path);
  for (size_t i = 0; i < count_; ++i) {
    if (files_[i].path == want) return std::string(files_[i].data);
  }
  return Error("open " + std::string(path) + ": file does not exist");
}

}  // namespace tamsel
