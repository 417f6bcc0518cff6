// Test fixture: a fresh temporary directory per test, removed afterwards.
#ifndef OXPLATFORM_SRC_OXTEST_TMPDIR_H
#define OXPLATFORM_SRC_OXTEST_TMPDIR_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace oxp::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxplatform_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The path of name inside the directory.
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string dir_;
};

}  // namespace oxp::testing

#endif
