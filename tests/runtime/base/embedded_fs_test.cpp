// The in-program file tree: listing and reading.
#include <gtest/gtest.h>

#include "runtime/base/embedded_fs.hpp"

namespace tamsel {
namespace {

// The rows are out of name order, with b.json ahead of a.json.gz, so the sorted listing below
// cannot simply echo the table. No row stands for a directory; scenarios and old exist only as
// parts of paths.
const EmbeddedFile kFiles[] = {
    {"scenarios/b.json", "{}"},
    {"scenarios/a.json.gz", "gz"},
    {"scenarios/old/x.json", "{}"},
    {"top.txt", "t"},
};
// The count must match the number of rows in kFiles.
const EmbeddedFS kFS(kFiles, 4);

std::vector<std::string> Names(const std::vector<EmbeddedFS::DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.isDir ? "/" : ""));
  return out;
}

TEST(EmbeddedFS, ListsDirectoriesSortedByName) {
  auto scen = kFS.ReadDir("scenarios");
  ASSERT_TRUE(scen.ok());
  EXPECT_EQ(Names(*scen), (std::vector<std::string>{"a.json.gz", "b.json", "old/"}));
  // The root is asked for as "." and lists scenarios once, although three paths begin with it.
  EXPECT_EQ(Names(*kFS.ReadDir(".")), (std::vector<std::string>{"scenarios/", "top.txt"}));
  auto missing = kFS.ReadDir("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open nope: file does not exist");
}

TEST(EmbeddedFS, ReadsFilesByPath) {
  EXPECT_EQ(*kFS.ReadFile("scenarios/old/x.json"), "{}");
  EXPECT_FALSE(kFS.ReadFile("scenarios").ok());
  EXPECT_FALSE(kFS.ReadFile("scenarios/c.json").ok());
}

}  // namespace
}  // namespace tamsel
