/*
 * Checks the path lookups against real state: files created in a temporary directory, the running
 * test binary, environment variables and the system's user database. The fixture builds small
 * installation trees for the search and layout tests, while the executable and home tests need no
 * files of their own. Environment changes are confined to blocks by a scope guard, so later checks
 * see the original values. Return values are compared exactly, because some functions give lengths
 * and others give status codes.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "oxplatform/oxerrno.h"
#include "oxplatform/oxpath.h"
#include "oxtest_tmpdir.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied before the change, since setenv may
  // invalidate the pointer getenv returned. Only the pointer to name is kept, so name must outlive
  // the object.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty old_ means the variable did not exist, so it is removed again rather than set to an
  // empty string.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char *name_;
  std::optional<std::string> old_;
};

class PathInstall : public oxp::testing::TempDirTest {
 protected:
  // Creates missing parent directories first, because opening an ofstream does not create them.
  void Touch(const std::string &name) {
    fs::create_directories(fs::path(path(name)).parent_path());
    std::ofstream(path(name)) << "x";
  }
};

TEST_F(PathInstall, ExistenceAndSearchLists) {
  Touch("a/tool");
  fs::create_directories(path("b"));
  EXPECT_EQ(1, ox_path_exists(path("a/tool").c_str()));
  EXPECT_EQ(0, ox_path_exists(path("a/none").c_str()));
  EXPECT_EQ(1, ox_path_is_dir(path("b").c_str()));
  EXPECT_EQ(0, ox_path_is_dir(path("a/tool").c_str()));
  EXPECT_EQ(0, ox_path_is_dir(nullptr));

  char out[OX_PATH_MAX];
  // The hit is in the last entry, so the search has to pass both a directory without the file and
  // an empty entry.
  const std::string list = path("b") + "::" + path("a");
  ASSERT_EQ(0, ox_path_find_file_in_string_of_paths("tool", list.c_str(), out, sizeof out));
  EXPECT_EQ(path("a/tool"), out);
  EXPECT_EQ(-1, ox_path_find_file_in_string_of_paths("none", list.c_str(), out, sizeof out));
  // An empty entry stands for the empty directory: the name under "/".
  ASSERT_EQ(0, ox_path_find_file_in_string_of_paths("tmp", ":", out, sizeof out));
  EXPECT_STREQ("/tmp", out);
  // A candidate that does not fit ends the search.
  EXPECT_EQ(-1,
            ox_path_find_file_in_string_of_paths("tool", list.c_str(), out, path("b").size() + 5));
  EXPECT_EQ(-1, ox_path_find_file_in_string_of_paths("", list.c_str(), out, sizeof out));

  const std::string b = path("b"), a = path("a");
  const char *dirs[] = {b.c_str(), a.c_str(), nullptr};
  ASSERT_EQ(0, ox_path_find_file_in_paths("tool", dirs, out, sizeof out));
  EXPECT_EQ(path("a/tool"), out);
  // The first directory plus "/tool" already exceeds 8 bytes, so the search ends there.
  EXPECT_EQ(-1, ox_path_find_file_in_paths("tool", dirs, out, 8));
}

TEST_F(PathInstall, InstallationLayout) {
  char out[OX_PATH_MAX];
  // root/bin is never created on disk; the levels above exe are worked out from the text of the
  // path.
  const std::string exe = path("root/bin/exe");
  // No marker anywhere: the directory above the executable's.
  EXPECT_EQ(0, ox_path_root_dir(exe.c_str(), out, sizeof out));
  EXPECT_EQ(path("root"), out);
  // The marker two levels up is found from a deeper start.
  Touch("root/product-info.mf");
  // The marker is met on the third try, after root/a/b and root/a.
  const std::string deep = path("root/a/b/exe");
  const std::string root = path("root");
  // With a marker the result is the root's length, unlike the 0 of the fallback above.
  EXPECT_EQ(static_cast<int64_t>(root.size()), ox_path_root_dir(deep.c_str(), out, sizeof out));
  EXPECT_EQ(root, out);
  // An empty start has no parent directory to begin from.
  EXPECT_EQ(-1, ox_path_root_dir("", out, sizeof out));

  // Without the configuration file: the root's etc and lib.
  EXPECT_EQ(static_cast<int64_t>(root.size() + 4), ox_path_etc_dir(exe.c_str(), out, sizeof out));
  EXPECT_EQ(root + "/etc", out);
  EXPECT_EQ(static_cast<int64_t>(root.size() + 4), ox_path_lib_dir(exe.c_str(), out, sizeof out));
  EXPECT_EQ(root + "/lib", out);
  // The root itself fits, but "/etc" needs four more bytes and a terminating null, one more than
  // this cap allows.
  EXPECT_EQ(-1, ox_path_etc_dir(exe.c_str(), out, root.size() + 4)) << "no room for /etc";

  // With it in root/etc, wherever the root itself is.
  Touch("cfg/etc/oxlen.conf");
  // The file is found on the fourth try, after cfg/bin, cfg/bin/etc and cfg.
  const std::string tool = path("cfg/bin/tool");
  EXPECT_EQ(static_cast<int64_t>(path("cfg/etc/oxlen.conf").size()),
            ox_path_etc_file("oxlen.conf", tool.c_str(), out, sizeof out));
  EXPECT_EQ(path("cfg/etc/oxlen.conf"), out);
  EXPECT_EQ(-1, ox_path_etc_file("absent.conf", tool.c_str(), out, sizeof out));
  ox_path_etc_dir(tool.c_str(), out, sizeof out);
  EXPECT_EQ(path("cfg/etc"), out);
  ox_path_lib_dir(tool.c_str(), out, sizeof out);
  // cfg/lib does not exist; only its name is derived, from the parent of cfg/etc.
  EXPECT_EQ(path("cfg/lib"), out);
}

TEST(PathExecutable, FromProcAndFromCommandNames) {
  char out[OX_PATH_MAX];
  // This call has to come before the checks of g_ox_executable_path, which stays null until a
  // lookup succeeds.
  const int64_t n = ox_path_executable_path(out, sizeof out);
  const std::string real = fs::canonical("/proc/self/exe").string();
  ASSERT_EQ(static_cast<int64_t>(real.size()), n);
  EXPECT_EQ(real, out);
  ASSERT_NE(nullptr, g_ox_executable_path);
  EXPECT_EQ(real, g_ox_executable_path);
  // The path is already stored by now, so only the handling of the output arguments is tested here
  // and on the next line.
  EXPECT_EQ(EINVAL, ox_path_executable_path(nullptr, 0));
  EXPECT_EQ(-1, ox_path_executable_path(out, 4));
  ASSERT_GT(ox_path_executable_dir(out, sizeof out), 0);
  EXPECT_EQ(fs::path(real).parent_path().string(), out);

  // From an absolute name, a name relative to the current directory, and a
  // bare name searched in PATH.
  EXPECT_EQ(n, ox_path_executable_path_from_arg(real.c_str(), out, sizeof out));
  EXPECT_EQ(real, out);
  const std::string rel = fs::relative(real, fs::current_path()).string();
  // A name without a slash would be searched in PATH, so "./" is put in front to keep it a
  // relative path.
  const std::string dotted = rel.find('/') == std::string::npos ? "./" + rel : rel;
  EXPECT_EQ(n, ox_path_executable_path_from_arg(dotted.c_str(), out, sizeof out));
  EXPECT_EQ(real, out);
  const std::string name = fs::path(real).filename().string();
  {
    // The missing first directory shows that the search goes on to the next entry.
    const std::string search = "/nonexistent:" + fs::path(real).parent_path().string();
    ScopedEnv env("PATH", search.c_str());
    EXPECT_EQ(n, ox_path_executable_path_from_arg(name.c_str(), out, sizeof out));
    EXPECT_EQ(real, out);
  }
  {
    ScopedEnv env("PATH", nullptr);
    // With PATH unset a bare name cannot be looked up, which gives -2 rather than the -3 of a path
    // that does not resolve.
    EXPECT_EQ(-2, ox_path_executable_path_from_arg(name.c_str(), out, sizeof out));
  }
  EXPECT_EQ(-3, ox_path_executable_path_from_arg("/nonexistent/x", out, sizeof out));
  EXPECT_EQ(-1, ox_path_executable_path_from_arg(nullptr, out, sizeof out));
}

TEST(PathHome, FromEnvironmentAndUserDatabase) {
  char out[64];
  {
    ScopedEnv env("HOME", "/tmp//x/../y/");
    // The doubled slash and the trailing one are dropped and "x/.." cancels out, leaving the six
    // characters of /tmp/y.
    EXPECT_EQ(6, ox_path_home_dir(out, sizeof out));
    EXPECT_STREQ("/tmp/y", out);
    EXPECT_EQ(-1, ox_path_home_dir(nullptr, 8));
  }
  {
    ScopedEnv env("HOME", nullptr);
    EXPECT_EQ(-1, ox_path_home_dir(out, sizeof out));
  }
  {
    // OX_PATH_MAX characters plus the terminating null are one byte too many for the function's
    // own buffer.
    const std::string huge(OX_PATH_MAX, 'h');
    ScopedEnv env("HOME", huge.c_str());
    EXPECT_EQ(-1, ox_path_home_dir(out, sizeof out));
  }

  const passwd *root = getpwnam("root");
  ASSERT_NE(nullptr, root);
  // Copied at once, because getpwnam returns static storage that a later lookup may overwrite.
  const std::string want = root->pw_dir;
  EXPECT_EQ(0, ox_path_user_home_dir("root", out, sizeof out));
  EXPECT_EQ(want, out);
  // Two bytes hold only one character and the null, too few for root's home directory; out must
  // come back empty, not cut.
  EXPECT_EQ(OX_EBUFFER, ox_path_user_home_dir("root", out, 2));
  EXPECT_STREQ("", out);
  // An unknown user is reported as ENOENT, and out is emptied before the lookup.
  EXPECT_EQ(ENOENT, ox_path_user_home_dir("no-such-user-zq", out, sizeof out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(EINVAL, ox_path_user_home_dir(nullptr, out, sizeof out));
}

}  // namespace
