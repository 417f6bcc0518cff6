#include "mem_limit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mem_budget.h"

namespace zsk {
namespace {

// The first line of a small file, without its newline; empty when it cannot
// be read.
std::string FirstLine(const std::string &path) {
  std::string line;
  if (FILE *f = std::fopen(path.c_str(), "re")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, f) != nullptr) line = buf;
    std::fclose(f);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// A limit file's value: a decimal byte count, or 0 for "max", for an empty
// or unreadable file and for anything else.
uint64_t LimitIn(const std::string &path) {
  const std::string text = FirstLine(path);
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  return v;
}

// The smallest limit `file` sets on group `path` under `base` or on any group
// above it, up to the hierarchy's root; 0 when none does. A group the
// process's view of the hierarchy does not show (its mount starts below the
// host's root) is passed over, and its parents are tried.
uint64_t SmallestUpward(const std::string &base, std::string path, const char *file) {
  uint64_t least = 0;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const uint64_t v = LimitIn(base + path + "/" + file);
    if (v != 0 && (least == 0 || v < least)) least = v;
    if (path.empty()) return least;
    const size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash);
  }
}

// Whether `controllers` (a comma-separated list) names `name`.
bool Names(const std::string &controllers, const char *name) {
  size_t at = 0;
  while (at <= controllers.size()) {
    const size_t comma = controllers.find(',', at);
    const size_t end = comma == std::string::npos ? controllers.size() : comma;
    if (controllers.compare(at, end - at, name) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

uint64_t zsk_cgroup_mem_limit(const char *cgroup_list, const char *root) {
  FILE *f = std::fopen(cgroup_list, "re");
  if (f == nullptr) return 0;
  uint64_t unified = 0, memory = 0;
  char buf[4096];
  // Each line is "id:controllers:path"; the unified hierarchy's has id 0 and
  // no controllers.
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string line = buf;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      unified = SmallestUpward(root, path, "memory.max");
    } else if (Names(controllers, "memory")) {
      memory = SmallestUpward(std::string(root) + "/memory", path, "memory.limit_in_bytes");
    }
  }
  std::fclose(f);
  return unified != 0 ? unified : memory;
}

uint64_t zsk_mem_budget_from(uint64_t physical, const char *cgroup_list, const char *root) {
  const uint64_t limit = zsk_cgroup_mem_limit(cgroup_list, root);
  uint64_t memory = physical;
  if (limit != 0 && (memory == 0 || limit < memory)) memory = limit;
  if (memory == 0) return ZSK_MEM_BUDGET_MAX;
  const uint64_t quarter = memory / 4;
  return quarter < ZSK_MEM_BUDGET_MAX ? quarter : ZSK_MEM_BUDGET_MAX;
}

}  // namespace zsk
