#include "mem_limit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "mem_budget.h"

namespace zsk {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

// A group list and a hierarchy of limit files in a folder of their own,
// removed with the object.
class Groups {
 public:
  // `files` maps paths under the hierarchy's root to their contents; the
  // group list is `list`.
  Groups(const std::string &list, const std::map<std::string, std::string> &files) {
    std::string templ = (fs::temp_directory_path() / "zelt-cgroup-XXXXXX").string();
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::ofstream(dir_ / "cgroup") << list;
    for (const auto &[path, text] : files) {
      fs::create_directories((dir_ / "root" / path).parent_path());
      std::ofstream(dir_ / "root" / path) << text;
    }
  }
  ~Groups() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string list() const { return (dir_ / "cgroup").string(); }
  std::string root() const { return (dir_ / "root").string(); }

 private:
  fs::path dir_;
};

// The limit is the smallest one set on the process's group or above it;
// "max", a missing file and text that is no number set none. The unified
// hierarchy's memory.max is read first, the older memory controller's
// limit where it sets none.
TEST(CgroupMemLimit, Table) {
  struct Row {
    const char *name;
    std::string list;
    std::map<std::string, std::string> files;
    uint64_t limit;
  };
  const std::string v2 = "0::/box/app\n";
  const std::string v1 = "12:pids:/x\n4:memory:/box/app\n0::/box/app\n";
  const Row rows[] = {
      {"set on the group", v2, {{"box/app/memory.max", "536870912\n"}}, 512 * MiB},
      {"set above the group",
       v2,
       {{"box/app/memory.max", "max\n"}, {"box/memory.max", "268435456\n"}},
       256 * MiB},
      {"the smaller of two",
       v2,
       {{"box/app/memory.max", "268435456\n"}, {"box/memory.max", "536870912\n"}},
       256 * MiB},
      // A group above may hold the process to less than its own group's
      // limit: the nearest limit is not the one that holds.
      {"smaller above the group",
       v2,
       {{"box/app/memory.max", "536870912\n"}, {"box/memory.max", "268435456\n"}},
       256 * MiB},
      {"max everywhere", v2, {{"box/app/memory.max", "max\n"}, {"box/memory.max", "max\n"}}, 0},
      {"no limit file", v2, {}, 0},
      {"not a number", v2, {{"box/app/memory.max", "lots\n"}}, 0},
      // Inside a container the group is the hierarchy's root.
      {"the container's own group", "0::/\n", {{"memory.max", "1073741824\n"}}, GiB},
      // The process's group is not in its view of the hierarchy, whose root
      // is a group above it.
      {"group not shown", "0::/host/box/app\n", {{"memory.max", "805306368\n"}}, 768 * MiB},
      {"older memory controller",
       v1,
       {{"memory/box/app/memory.limit_in_bytes", "805306368\n"}},
       768 * MiB},
      {"older controller without a limit",
       v1,
       {{"memory/box/app/memory.limit_in_bytes", "9223372036854771712\n"}},
       9223372036854771712u},
      {"unified hierarchy first",
       v1,
       {{"box/app/memory.max", "268435456\n"},
        {"memory/box/app/memory.limit_in_bytes", "805306368\n"}},
       256 * MiB},
      {"controller named among others",
       "3:cpu,memory:/box\n",
       {{"memory/box/memory.limit_in_bytes", "1048576\n"}},
       MiB},
      {"garbled list", "no colons here\n0:/box\n", {{"box/memory.max", "1048576\n"}}, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const Groups g(r.list, r.files);
    EXPECT_EQ(zsk_cgroup_mem_limit(g.list().c_str(), g.root().c_str()), r.limit);
  }
  EXPECT_EQ(zsk_cgroup_mem_limit("/nonexistent/cgroup", "/nonexistent"), 0u);
}

// The budget is the smaller of 1 GiB and a quarter of what the process may
// use: the physical memory, or its group's limit where that is smaller.
TEST(CgroupMemLimit, BudgetTakesTheSmallerOfMemoryAndLimit) {
  struct Row {
    uint64_t physical;
    const char *limit;  // memory.max of the process's group
    uint64_t budget;
  };
  const Row rows[] = {
      {16 * GiB, "max", ZSK_MEM_BUDGET_MAX}, {2 * GiB, "max", 512 * MiB},
      {16 * GiB, "1073741824", 256 * MiB},   {16 * GiB, "8589934592", ZSK_MEM_BUDGET_MAX},
      {1 * GiB, "8589934592", 256 * MiB},    {0, "2147483648", 512 * MiB},
      {0, "max", ZSK_MEM_BUDGET_MAX},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.physical << " " << r.limit);
    const Groups g("0::/app\n", {{"app/memory.max", std::string(r.limit) + "\n"}});
    EXPECT_EQ(zsk_mem_budget_from(r.physical, g.list().c_str(), g.root().c_str()), r.budget);
  }
}

}  // namespace
}  // namespace zsk
