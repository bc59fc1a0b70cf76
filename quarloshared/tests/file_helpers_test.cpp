// A file's SHA-256 and the private directory helper, with their errors.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarloshared/checksum_util.hpp"
#include "quarloshared/dir_util.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkit::mode_of;

class InTempDir : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    auto p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  testkit::TempDir dir_{"qs-files-"};
};

using FileSha256 = InTempDir;

TEST_F(FileSha256, KnownVectors) {
  EXPECT_EQ(file_sha256(write("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_sha256(write("abc", "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Many chunks, the last one partial.
  EXPECT_EQ(file_sha256(write("million", std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST_F(FileSha256, ErrorsCarryTheOsErrorAsCause) {
  auto missing = (dir_ / "missing").string();
  try {
    file_sha256(missing);
    FAIL();
  } catch (const vavizeduzi::Error& e) {
    EXPECT_EQ(e.text(), "Failed to open file for checksum: " + missing);
    EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
  }
  try {
    file_sha256(dir_.string());
    FAIL();
  } catch (const vavizeduzi::Error& e) {
    EXPECT_EQ(e.text(), "Failed to read file for checksum: " + dir_.string());
    EXPECT_EQ(e.causes(), std::vector<std::string>{"Is a directory (os error 21)"});
  }
}

using CreateDirWithMode = InTempDir;

TEST_F(CreateDirWithMode, CreatesParentsAndEndsWith0700) {
  auto old_mask = umask(022);
  auto deep = dir_ / "a" / "b" / "c";
  create_dir_with_mode(deep.string());
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0755u);  // parents keep their bits
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0755u);

  auto existing = dir_ / "existing";
  fs::create_directory(existing);
  chmod(existing.c_str(), 0755);
  write("existing/keep", "x");
  create_dir_with_mode(existing.string() + "/");
  EXPECT_EQ(mode_of(existing), 0700u);
  EXPECT_TRUE(fs::exists(existing / "keep"));
  umask(old_mask);
}

TEST_F(CreateDirWithMode, FailureIsLoggedAndReturned) {
  auto file = write("plain", "x");
  auto under = file + "/sub";
  ::testing::internal::CaptureStdout();
  std::string msg;
  try {
    create_dir_with_mode(under);
  } catch (const vavizeduzi::Error& e) {
    msg = e.text();
    EXPECT_TRUE(e.causes().empty());
  }
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(msg, "create_dir_all failed Not a directory (os error 20)");
  EXPECT_THAT(log, HasSubstr("[quarloshared/src/dir_util:19]: Failed to create directory '" +
                             under + "': Not a directory (os error 20)"));
}

}  // namespace
}  // namespace quarloshared
