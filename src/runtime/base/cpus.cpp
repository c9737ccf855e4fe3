#include "runtime/base/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace tamsel {

namespace {

std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

bool Contains(std::string_view list, std::string_view item) {
  const auto items = Split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::optional<int64_t> Integer(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// Mount points write a space, a tab, a line feed and a backslash as octal
// escapes ("\040").
std::string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// One control-group hierarchy: where the process sits in it, and where it
// is mounted (the mount's own root inside the hierarchy, and its path).
struct Hierarchy {
  std::string groupPath;
  std::string mountRoot;
  std::string mountPoint;
  bool mounted = false;
};

// The limit one group's files set, in CPUs; nullopt for none.
using LimitReader = std::optional<double> (*)(const std::string& dir);

std::optional<double> V2Limit(const std::string& dir) {
  const auto text = ReadSmallFile(dir + "/cpu.max");
  if (!text) return std::nullopt;
  const auto fields = Split(*text, ' ');
  const auto quota = Integer(fields[0]);
  const auto period = fields.size() > 1 ? Integer(fields[1]) : std::optional<int64_t>(100000);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // "max": no limit
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> V1Limit(const std::string& dir) {
  const auto quotaText = ReadSmallFile(dir + "/cpu.cfs_quota_us");
  const auto periodText = ReadSmallFile(dir + "/cpu.cfs_period_us");
  if (!quotaText || !periodText) return std::nullopt;
  const auto quota = Integer(*quotaText);
  const auto period = Integer(*periodText);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // -1: no limit
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// The smallest limit of the process's group and the groups above it, up to
// the mount point.
std::optional<double> HierarchyLimit(const std::string& root, const Hierarchy& h, LimitReader read) {
  if (!h.mounted) return std::nullopt;
  // Outside a cgroup namespace the process's path includes the mount's root;
  // a path that does not lie under it is taken as the mount itself.
  std::string rel;
  if (h.mountRoot == "/") {
    rel = h.groupPath;
  } else if (h.groupPath == h.mountRoot || h.groupPath.starts_with(h.mountRoot + "/")) {
    rel = h.groupPath.substr(h.mountRoot.size());
  }
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  const std::string top = root + (h.mountPoint == "/" ? "" : h.mountPoint);
  std::optional<double> best;
  for (;;) {
    if (auto limit = read(top + rel); limit && (!best || *limit < *best)) best = limit;
    if (rel.empty()) break;
    rel.erase(rel.rfind('/'));
  }
  return best;
}

}  // namespace

std::optional<double> CgroupCPUQuota(const std::string& root) {
  const auto groups = ReadSmallFile(root + "/proc/self/cgroup");
  if (!groups) return std::nullopt;
  Hierarchy v2, v1;
  bool haveV2 = false, haveV1 = false;
  for (std::string_view line : Split(*groups, '\n')) {
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (id == "0" && controllers.empty()) {
      v2.groupPath = path;
      haveV2 = true;
    } else if (Contains(controllers, "cpu")) {
      v1.groupPath = path;
      haveV1 = true;
    }
  }

  if (const auto mounts = ReadSmallFile(root + "/proc/self/mountinfo")) {
    for (std::string_view line : Split(*mounts, '\n')) {
      // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTS"
      const size_t dash = line.find(" - ");
      if (dash == std::string_view::npos) continue;
      const auto before = Split(line.substr(0, dash), ' ');
      const auto after = Split(line.substr(dash + 3), ' ');
      if (before.size() < 5 || after.size() < 3) continue;
      Hierarchy* h = nullptr;
      if (after[0] == "cgroup2" && haveV2) h = &v2;
      if (after[0] == "cgroup" && haveV1 && Contains(after[2], "cpu")) h = &v1;
      if (h == nullptr || h->mounted) continue;
      h->mountRoot = Unescape(before[3]);
      h->mountPoint = Unescape(before[4]);
      h->mounted = true;
    }
  }

  std::optional<double> best = HierarchyLimit(root, v2, &V2Limit);
  if (auto limit = HierarchyLimit(root, v1, &V1Limit); limit && (!best || *limit < *best)) best = limit;
  return best;
}

unsigned AffinityCPUs() {
  // The mask is sized for more CPUs than a machine has today; a larger one
  // is asked for when the kernel's is wider.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const bool tooSmall = rc != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) return static_cast<unsigned>(count);
    if (!tooSmall) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned UsableCPUs() {
  unsigned n = AffinityCPUs();
  if (const auto quota = CgroupCPUQuota()) {
    const double whole = std::ceil(*quota);
    if (whole < static_cast<double>(n)) n = static_cast<unsigned>(whole);
  }
  return std::max(1u, n);
}

}  // namespace tamsel
