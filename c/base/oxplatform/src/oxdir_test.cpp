/*
 * Runs the ox_dir_* functions against a real temporary tree: directory records, creation, deletion
 * and the recursive walk. Each test builds its tree with Touch and Mkdir, makes the call under
 * test, then checks the result code, the reported steps or count, and what is left on disk through
 * std::filesystem. Creation tests pass a Calls object as the callback's user pointer, so it must
 * outlive the call. The deep deletion test also lowers the process's descriptor limit while the
 * call runs.
 */
#include "oxplatform/oxdir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oxplatform/oxerrno.h"
#include "zelt_testing/log_lines.h"
#include "oxtest_tmpdir.h"

namespace {

namespace fs = std::filesystem;

// Names given to Touch and Mkdir are relative to the temporary directory; path() turns them into
// full paths.
class DirTest : public oxp::testing::TempDirTest {
 protected:
  // The unnamed stream is closed at the end of the statement, so the data is written before the
  // next step. The parent directory must be there already, since ofstream creates none.
  void Touch(const std::string &name) { std::ofstream(path(name)) << "data"; }
  // Makes missing parents as well, so Mkdir("t/empty") also makes t.
  void Mkdir(const std::string &name) { fs::create_directories(path(name)); }
};

// Records every callback of a creation.
struct Calls {
  // Path and made flag in the order of the calls; the flag is 1 for a directory just made and 0
  // for one that was found.
  std::vector<std::pair<std::string, int>> seen;
  // What Record returns each time; a value other than 0 makes the creation stop with that value.
  int answer = 0;
  // Static, so that its address fits a plain C function pointer; the object comes back through
  // user. The path is copied into a std::string and need not stay valid after the call.
  static int Record(const char *path, int made, void *user) {
    auto *self = static_cast<Calls *>(user);
    self->seen.emplace_back(path, made);
    return self->answer;
  }
};

// Takes one record through its states: initialised, open, read to the end, closed, and a failed
// open.
TEST_F(DirTest, ListingAndClose) {
  Touch("f");
  Mkdir("d");
  ox_dir_t dir;
  // The record is an uninitialised local, so it has to be initialised before any other call looks
  // at it.
  ASSERT_EQ(0, ox_dir_init(&dir));
  EXPECT_EQ(0, ox_dir_valid(&dir));
  char name[OX_PATH_MAX];
  EXPECT_EQ(EBADF, ox_dir_next(&dir, name)) << "a closed record is not read";
  EXPECT_EQ(EINVAL, ox_dir_close(&dir));
  ASSERT_EQ(0, ox_dir_open(dir_.c_str(), &dir));
  EXPECT_EQ(1, ox_dir_valid(&dir));
  // The file system lists in no fixed order, so the names go into a set. The entries "." and ".."
  // are part of the listing.
  std::set<std::string> names;
  int rc;
  while ((rc = ox_dir_next(&dir, name)) == 0) names.insert(name);
  // The loop stops on any nonzero result; this tells a true end of the listing from a read error.
  EXPECT_EQ(OX_EDIREND, rc);
  EXPECT_EQ((std::set<std::string>{".", "..", "d", "f"}), names);
  EXPECT_EQ(0, ox_dir_close(&dir));
  EXPECT_EQ(nullptr, dir.handle);
  EXPECT_EQ(EINVAL, ox_dir_close(&dir)) << "a second close releases nothing";
  EXPECT_EQ(ENOENT, ox_dir_open(path("none").c_str(), &dir));
  // A failed open also leaves the handle null, so the record still counts as closed.
  EXPECT_EQ(nullptr, dir.handle);
  EXPECT_EQ(EINVAL, ox_dir_valid(nullptr));
  EXPECT_EQ(EINVAL, ox_dir_init(nullptr));
}

TEST_F(DirTest, CreationWithParentsReportsEachDirectory) {
  Calls calls;
  // The argument 1 before the callback asks for missing parents to be made.
  ASSERT_EQ(0, ox_dir_create_callback(path("a/b/c").c_str(), 0755, 1, Calls::Record, &calls));
  const std::vector<std::pair<std::string, int>> want = {
      {path("a"), 1}, {path("a/b"), 1}, {path("a/b/c"), 1}};
  // The temporary directory's own ancestors exist and are reported as found.
  std::vector<std::pair<std::string, int>> made;
  // Keeps only the directories that were made, which leaves the check independent of where the
  // temporary directory lies.
  for (const auto &c : calls.seen)
    if (c.second == 1) made.push_back(c);
  EXPECT_EQ(want, made);
  // The requested directory is reported last, after all of its parents.
  EXPECT_EQ(std::make_pair(path("a/b/c"), 1), calls.seen.back());

  // A final '/' makes no extra parent.
  EXPECT_EQ(0, ox_dir_create(path("x/y/").c_str(), 0755, 1));
  EXPECT_TRUE(fs::is_directory(path("x/y")));
  // A callback's refusal ends the creation with its result.
  Calls refuse;
  // Record answers 77 from its very first call, so the creation ends before it gets to p/q.
  refuse.answer = 77;
  EXPECT_EQ(77, ox_dir_create_callback(path("p/q").c_str(), 0755, 1, Calls::Record, &refuse));
  EXPECT_FALSE(fs::exists(path("p/q")));
}

TEST_F(DirTest, CreationOfWhatIsAlreadyThere) {
  Mkdir("dir");
  Touch("file");
  ASSERT_EQ(0, ::symlink(path("dir").c_str(), path("link").c_str()));
  ASSERT_EQ(0, ::symlink(path("none").c_str(), path("dangling").c_str()));
  // One path with its parents flag and expected result. A link to a directory counts as a
  // directory, while a dangling link gives ENOENT even with parents allowed. "m/n" fails for want
  // of m, and "file/sub" because a regular file stands where a parent should be.
  struct Case {
    const char *name;
    int parents;
    int rc;
  } cases[] = {
      {"dir", 0, 0},           {"file", 0, ENOTDIR}, {"link", 0, 0},
      {"dangling", 1, ENOENT}, {"m/n", 0, ENOENT},   {"file/sub", 1, ENOTDIR},
  };
  for (const Case &c : cases) {
    Calls calls;
    EXPECT_EQ(c.rc,
              ox_dir_create_callback(path(c.name).c_str(), 0755, c.parents, Calls::Record, &calls))
        << c.name;
    // The successful rows name something that exists and ask for no parents, so one callback with
    // flag 0 is expected.
    if (c.rc == 0) {
      ASSERT_EQ(1u, calls.seen.size());
      EXPECT_EQ(0, calls.seen[0].second) << "found, not made";
    }
  }
  // The refused "m/n" must not leave its parent behind.
  EXPECT_FALSE(fs::exists(path("m")));
}

// Unlike ox_dir_create_callback, this variant takes no parents flag, makes missing levels by
// itself and reports only those it made, so calls.seen is compared whole.
TEST_F(DirTest, CreationByClimbingParents) {
  Touch("file");
  Calls calls;
  // Even a regular file at the path gives 0 here, where ox_dir_create_callback gives ENOTDIR.
  EXPECT_EQ(0, ox_dir_create_callback2(path("file").c_str(), 0755, Calls::Record, &calls));
  EXPECT_TRUE(calls.seen.empty()) << "something is there: nothing is called";
  ASSERT_EQ(0, ox_dir_create_callback2(path("a/b/c").c_str(), 0755, Calls::Record, &calls));
  const std::vector<std::pair<std::string, int>> want = {
      {path("a"), 1}, {path("a/b"), 1}, {path("a/b/c"), 1}};
  EXPECT_EQ(want, calls.seen);
  EXPECT_EQ(ENOENT, ox_dir_create_callback2("", 0755, nullptr, nullptr));

  // 600 missing levels: as many directories made, from the top down, without
  // a stack frame per level.
  std::string deep = path("deep");
  // Adds 599 levels of two characters each below "deep", which is itself the 600th level. That is
  // 1198 characters on top of path("deep").
  for (int i = 1; i < 600; ++i) deep += "/a";
  ASSERT_GT(deep.size(), 1220u);
  Calls deep_calls;
  ASSERT_EQ(0, ox_dir_create_callback2(deep.c_str(), 0755, Calls::Record, &deep_calls));
  ASSERT_EQ(600u, deep_calls.seen.size());
  EXPECT_EQ(std::make_pair(path("deep"), 1), deep_calls.seen.front());
  EXPECT_EQ(std::make_pair(deep, 1), deep_calls.seen.back());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(ENOTDIR, ox_dir_create_callback2(path("file/x").c_str(), 0755, nullptr, nullptr));

  // Paths that reduce to a root are not climbed without end: here they are
  // relative names ("C:" and "//srv" read as "/srv") and the chain stops.
  const fs::path old_cwd = fs::current_path();
  // The names below are relative, so the test moves into the temporary directory to have them
  // created there.
  ASSERT_EQ(0, ::chdir(dir_.c_str()));
  EXPECT_EQ(0, ox_dir_create_callback2("C:/", 0755, nullptr, nullptr));
  EXPECT_TRUE(fs::is_directory(path("C:")));
  EXPECT_EQ(0, ox_dir_create_callback2("C:/sub", 0755, nullptr, nullptr));
  EXPECT_TRUE(fs::is_directory(path("C:/sub")));
  const int share = ox_dir_create_callback2("//srv-none-zq/share/x", 0755, nullptr, nullptr);
  EXPECT_TRUE(share == ENOENT || share == EACCES) << share;
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow. The one ASSERT after old_cwd was read is the chdir itself, so no early return skips
  // this.
  fs::current_path(old_cwd);
}

TEST_F(DirTest, DeletionCountsAndRefusals) {
  Mkdir("t/empty");
  Touch("t/f1");
  Touch("t/f2");
  // Starts at 10 to show that the deletion adds to the caller's number instead of setting it: 10 +
  // 2 files + empty + t = 14.
  int count = 10;
  ASSERT_EQ(0, ox_dir_delete_ex(path("t").c_str(), 1, &count));
  EXPECT_EQ(14, count) << "two files, one subdirectory and the directory itself";
  EXPECT_FALSE(fs::exists(path("t")));

  Mkdir("full/sub");
  // With 0 as the last argument only an empty directory goes: full is refused while it holds sub,
  // and sub itself is removed.
  EXPECT_EQ(ENOTEMPTY, ox_dir_delete(path("full").c_str(), 0));
  EXPECT_EQ(0, ox_dir_delete(path("full/sub").c_str(), 0));
  EXPECT_EQ(ENOENT, ox_dir_delete(path("none").c_str(), 1));
  Touch("file");
  EXPECT_EQ(ENOTDIR, ox_dir_delete(path("file").c_str(), 1));
  EXPECT_TRUE(fs::exists(path("file")));

  // A name with a backslash is refused, and what was removed stays removed.
  ztest::LogLines log;
  // On Linux a backslash is an ordinary character, so this makes a single directory named x\y
  // inside b.
  Mkdir("b/x\\y");
  Touch("b/plain");
  count = 0;
  EXPECT_EQ(EINVAL, ox_dir_delete_ex(path("b").c_str(), 1, &count));
  // Only b/plain is counted; x\y was refused, and b cannot go while it is still there.
  EXPECT_EQ(1, count);
  EXPECT_FALSE(fs::exists(path("b/plain")));
  EXPECT_EQ(1, log.Count("Does not support removing files or directories when path='\\'."));
}

// Links must be removed as entries of their own. The file "precious" can be reached from the tree
// both through a directory link and through a file link, so following either would show up as its
// loss.
TEST_F(DirTest, DeletionNeverFollowsLinksOutOfTheTree) {
  Mkdir("outside/keep");
  Touch("outside/keep/precious");
  Mkdir("tree/inner");
  Touch("tree/inner/f");
  ASSERT_EQ(0, ::symlink(path("outside").c_str(), path("tree/dirlink").c_str()));
  ASSERT_EQ(0,
            ::symlink(path("outside/keep/precious").c_str(), path("tree/inner/filelink").c_str()));
  // The starting path itself being a link removes nothing at all.
  ASSERT_EQ(0, ::symlink(path("outside").c_str(), path("toplink").c_str()));
  // The link leads to a directory, yet the result is ENOTDIR: the starting path is judged as the
  // link it is.
  EXPECT_EQ(ENOTDIR, ox_dir_delete(path("toplink").c_str(), 1));
  EXPECT_TRUE(fs::exists(path("outside/keep/precious")));

  int count = 0;
  ASSERT_EQ(0, ox_dir_delete_ex(path("tree").c_str(), 1, &count));
  EXPECT_EQ(5, count);  // two links, a file, inner and tree
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_TRUE(fs::exists(path("outside/keep/precious")));
}

// Lowers the limit on open descriptors to a few above those open now, for
// the life of the object.
class FewDescriptors {
 public:
  // A descriptor number must stay below the limit. With 5 as the highest open number and 24 spare
  // the limit becomes 30, leaving at least 6 to 29 free; gaps below the highest number add to
  // that.
  explicit FewDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    // Each entry of /proc/self/fd is named after an open descriptor number, so stoi can read it.
    // The iterator's own descriptor is listed too.
    for (const auto &e : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    // Copying the saved limits keeps the hard limit as it was, so the destructor can raise the
    // soft limit again without privilege.
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT.
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // The constructor cannot make a test fail, so the test has to ask here before it relies on the
  // lower limit.
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Shows that a deletion needs no open descriptor per level: the tree is 1,100 levels deep and
// about two dozen descriptors are to spare.
TEST_F(DirTest, DeepTreeWithFewDescriptors) {
  // 1,100 levels, with files at the top, the middle and the bottom, a link
  // out of the tree at the bottom, and a second subdirectory beside the deep
  // chain near the top, which the deletion reaches only after climbing back
  // up the whole chain.
  Mkdir("outside");
  Touch("outside/keep");
  std::string deep = "deep";
  for (int i = 1; i <= 1100; ++i) {
    deep += "/d";
    // At the fifth level the last letter is swapped, so "deep/d/d/d/d/d" gives the sibling
    // "deep/d/d/d/d/e".
    if (i == 5) {
      Mkdir(deep.substr(0, deep.size() - 1) + "e");
      Touch(deep.substr(0, deep.size() - 1) + "e/f");
    }
    // The chain is made down to this level now because Touch needs an existing directory; the
    // Mkdir after the loop makes the rest.
    if (i == 600) {
      Mkdir(deep);
      Touch(deep + "/mid");
    }
  }
  Mkdir(deep);
  Touch(deep + "/leaf");
  ASSERT_EQ(0, ::symlink(path("outside").c_str(), path(deep + "/out").c_str()));
  int count = 0;
  {
    // The inner block ends the low limit before the checks below, which run with the usual number
    // of descriptors.
    FewDescriptors few(24);
    ASSERT_TRUE(few.ok());
    ASSERT_EQ(0, ox_dir_delete_ex(path("deep").c_str(), 1, &count));
  }
  EXPECT_EQ(1100 + 2 + 3 + 1, count) << "chain, e and e/f, mid, leaf and link, deep itself";
  EXPECT_FALSE(fs::exists(path("deep")));
  EXPECT_TRUE(fs::exists(path("outside/keep")));
}

TEST_F(DirTest, WalkOrderAndKinds) {
  Mkdir("w/sub");
  Touch("w/sub/inner");
  Touch("w/top");
  // A FIFO is neither a file nor a directory, so it covers the third kind of entry.
  ASSERT_EQ(0, ::mkfifo(path("w/fifo").c_str(), 0600));
  ox_dir_walk_t *walk = nullptr;
  ASSERT_EQ(0, ox_dir_walk_init(&walk, path("w").c_str()));
  std::vector<std::pair<std::string, int>> steps;
  char out[OX_PATH_MAX];
  int kind = 0, rc;
  // The outputs are used only after a result of 0.
  while ((rc = ox_dir_walk_iterate(walk, out, sizeof out, &kind)) == 0) {
    steps.emplace_back(out, kind);
  }
  EXPECT_EQ(OX_EDIREND, rc);
  EXPECT_EQ(OX_EDIREND, ox_dir_walk_iterate(walk, out, sizeof out, &kind)) << "over stays over";
  ASSERT_EQ(0, ox_dir_walk_release(&walk));
  EXPECT_EQ(nullptr, walk);

  // Listing order is the file system's: check the shape, not the order.
  std::set<std::pair<std::string, int>> got(steps.begin(), steps.end());
  EXPECT_EQ(1u, got.count({path("w/top"), OX_DIR_WALK_FILE}));
  EXPECT_EQ(1u, got.count({path("w/fifo"), OX_DIR_WALK_OTHER}));
  EXPECT_EQ(1u, got.count({path("w/sub"), OX_DIR_WALK_DIR}));
  EXPECT_EQ(1u, got.count({path("w/sub/inner"), OX_DIR_WALK_FILE}));
  // Four entries (top, fifo, sub and sub/inner) plus one step up out of sub and one out of w.
  EXPECT_EQ(6u, steps.size());
  EXPECT_EQ(std::make_pair(std::string(".."), OX_DIR_WALK_UP), steps.back());
  // Wherever w/sub falls in the listing, its only entry must follow it, and then the step up.
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].first == path("w/sub")) {
      EXPECT_EQ(path("w/sub/inner"), steps[i + 1].first) << "entered right away";
      EXPECT_EQ(OX_DIR_WALK_UP, steps[i + 2].second) << "and left after its entry";
    }
  }
}

TEST_F(DirTest, WalkOfAFileAndFailures) {
  Touch("one");
  ox_dir_walk_t *walk = nullptr;
  ASSERT_EQ(0, ox_dir_walk_init(&walk, path("one").c_str()));
  char out[OX_PATH_MAX];
  int kind = 0;
  ASSERT_EQ(0, ox_dir_walk_iterate(walk, out, sizeof out, &kind));
  // A walk that starts at a file gives that file as its single step. No step up follows, since no
  // directory was entered.
  EXPECT_EQ(path("one"), out);
  EXPECT_EQ(OX_DIR_WALK_FILE, kind);
  EXPECT_EQ(OX_EDIREND, ox_dir_walk_iterate(walk, out, sizeof out, &kind));
  // With no directory entered there is no level to leave, so pop is refused.
  EXPECT_EQ(EINVAL, ox_dir_walk_pop(walk));
  ox_dir_walk_release(&walk);

  // One file: kind 1, then kind 3 with "..", then the end.
  Mkdir("d");
  Touch("d/f");
  ASSERT_EQ(0, ox_dir_walk_init(&walk, path("d").c_str()));
  // The kind output is optional; null is accepted.
  ASSERT_EQ(0, ox_dir_walk_iterate(walk, out, sizeof out, nullptr));
  EXPECT_EQ(path("d/f"), out);
  ASSERT_EQ(0, ox_dir_walk_iterate(walk, out, sizeof out, &kind));
  EXPECT_STREQ("..", out);
  EXPECT_EQ(OX_DIR_WALK_UP, kind);
  EXPECT_EQ(OX_EDIREND, ox_dir_walk_iterate(walk, out, sizeof out, &kind));
  ox_dir_walk_release(&walk);

  // A release in the middle frees every open level.
  Mkdir("m/n/o");
  ASSERT_EQ(0, ox_dir_walk_init(&walk, path("m").c_str()));
  // The first step gives m/n and the second m/n/o, so the release comes while the walk is still
  // inside the tree.
  ASSERT_EQ(0, ox_dir_walk_iterate(walk, out, sizeof out, &kind));
  ASSERT_EQ(0, ox_dir_walk_iterate(walk, out, sizeof out, &kind));
  EXPECT_EQ(path("m/n/o"), out);
  EXPECT_EQ(0, ox_dir_walk_release(&walk));

  EXPECT_EQ(ENOENT, ox_dir_walk_init(&walk, path("none").c_str()));
  // A failed init leaves the pointer null, which is why the release further down gives EINVAL.
  EXPECT_EQ(nullptr, walk);
  ASSERT_EQ(0, ::mkfifo(path("fifo").c_str(), 0600));
  EXPECT_EQ(ENOTDIR, ox_dir_walk_init(&walk, path("fifo").c_str()));
  EXPECT_EQ(EINVAL, ox_dir_walk_release(&walk));
  // An output too small for a step reports it; the walk can go on.
  ASSERT_EQ(0, ox_dir_walk_init(&walk, path("d").c_str()));
  // The only entry is path("d/f"), far longer than the 4 bytes offered.
  EXPECT_EQ(OX_EBUFFER, ox_dir_walk_iterate(walk, out, 4, &kind));
  ox_dir_walk_release(&walk);
}

}  // namespace
