// The child programs' argument lists, and the mount table read from /proc/mounts
// and findmnt's output.

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarlod/storage/blockserver_task.hpp"
#include "quarlod/storage/fs_mount_task.hpp"
#include "quarlod/storage/stale_mounts.hpp"
#include "quarloshared/cluster_cfg.hpp"
#include "quarloshared/runtime.hpp"

namespace quarlod {
namespace {

using quarloshared::SockAddr;
namespace ip = boost::asio::ip;

// Compares the argument lists built for the block server, the fuse client and the NFS mount with
// the exact expected vectors, since order and position matter to the programs that read them. It
// then checks the way back: mount table text is parsed into entries, and those entries decide
// whether a given storage is mounted. Most cases call plain functions on literals; the last one
// runs the mount task on a runtime and reads its log.
TEST(BlockserverArgs, OneListenPerAddressAndOptionalMetaPath) {
  quarloshared::BlockserverCfg bs;
  bs.engine = "rocksdb";
  bs.path = "/data/bs";
  bs.listen_addrs = {SockAddr(ip::make_address("10.1.0.1"), 14990),
                     SockAddr(ip::make_address("fd00::7"), 15000)};
  const std::string uuid = "0b6c1c9e-5d44-4e0e-9a51-1f5f8b0f2a10";
  EXPECT_EQ(
      blockserver_args(bs, uuid),
      (std::vector<std::string>{"--engine", "rocksdb", "--path", "/data/bs", "--listen",
                                "10.1.0.1:14990", "--listen", "[fd00::7]:15000", "--uuid", uuid}));
  bs.meta_path = "/meta";
  auto with_meta = blockserver_args(bs, uuid);
  // The ten arguments from before stay in place and the new pair is appended, at indexes 10 and
  // 11. The assertion stops the test before those indexes are read from a shorter list.
  ASSERT_EQ(with_meta.size(), 12u);
  EXPECT_EQ(with_meta[10], "--meta-path");
  EXPECT_EQ(with_meta[11], "/meta");
}

TEST(SharedStorageArgs, QuarlofuseAndMount) {
  quarloshared::QuarlofsCfg q{
      {"a@10.0.0.1:14990", "b@10.0.0.2:14990", "c@10.0.0.3:14990", "d@10.0.0.4:14990"}, "/mnt/cs"};
  // Each server gets its own -b, in config order, and the mount point comes last without a flag.
  EXPECT_EQ(quarlofuse_args(q),
            (std::vector<std::string>{"-b", "a@10.0.0.1:14990", "-b", "b@10.0.0.2:14990", "-b",
                                      "c@10.0.0.3:14990", "-b", "d@10.0.0.4:14990", "/mnt/cs"}));
  // A server text that looks like an option stays a source.
  quarloshared::NfsCfg n{"-oremount", 0, {}, "/mnt/cs"};
  // The -- ends option parsing, so mount takes -oremount as a positional argument instead of
  // acting on it.
  EXPECT_EQ(nfs_mount_args(n),
            (std::vector<std::string>{"-t", "nfs", "--", "-oremount", "/mnt/cs"}));
}

TEST(Mounts, ParsedFromProcMountsAndMatchedOnTheMountPoint) {
  // The lines cover a CRLF ending, a blank written as the octal escape \040, a line with too few
  // fields, an empty line and a last line without a newline.
  const std::string text =
      "nas:/export /var/lib/other/cluster-storage nfs4 rw 0 0\n"
      "nas:/export/longer /var/lib/q1/cluster-storage nfs4 rw 0 0\r\n"
      "quarlofuse /var/lib/q1/with\\040blank fuse.quarlofuse rw 0 0\n"
      "short line\n"
      "\n"
      "tmpfs /var/lib/q2/cluster-storage tmpfs rw 0 0";
  auto m = parse_mounts(text);
  // Six lines give four entries: the short and the empty one are dropped, and the rest keep their
  // order, so index 2 is the fuse mount.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[2].target, "/var/lib/q1/with blank");
  EXPECT_EQ(m[1].fstype, "nfs4");

  struct Case {
    std::string server, mount_point;
    bool mounted;
  };
  for (const auto& c : std::vector<Case>{
           {"nas:/export", "/var/lib/other/cluster-storage", true},
           // The same export elsewhere is not ours.
           {"nas:/export", "/var/lib/q1/cluster-storage", false},
           // A leading part of a mounted source does not count.
           {"nas:/export", "/var/lib/q1/cluster-storage", false},
           {"nas:/export/longer", "/var/lib/q1/cluster-storage", true},
           {"tmpfs", "/var/lib/q3/cluster-storage", false},
       }) {
    // Source and mount point must both match in full. For example, nas:/export/longer is mounted
    // under q1, so asking there for nas:/export gives false.
    EXPECT_EQ(nfs_mounted(m, c.server, c.mount_point), c.mounted)
        << c.server << " on " << c.mount_point;
  }
  EXPECT_TRUE(fuse_mounted(m, "/var/lib/q1/with blank"));
  // Something is mounted at this path, but as tmpfs: the type counts as well as the mount point.
  EXPECT_FALSE(fuse_mounted(m, "/var/lib/q2/cluster-storage"));
}

TEST(Findmnt, OutputIsTrimmedNonEmptyLines) {
  // Blanks and tabs around a line go and the empty middle line is skipped, so three input lines
  // give two paths.
  EXPECT_EQ(findmnt_lines("  /var/lib/q1/cluster-storage \t\n\n/run/user/1000/doc\n"),
            (std::vector<std::string>{"/var/lib/q1/cluster-storage", "/run/user/1000/doc"}));
  EXPECT_TRUE(findmnt_lines("").empty());
}

// The documentation names this message's location; it stays there wherever its line moves.
TEST(SharedStorageTask, DisabledStorageIsLoggedAtItsNamedLocation) {
  // A default config has no shared storage set up, so the task logs that and returns, which lets
  // block_on finish.
  auto cfg = std::make_shared<const quarloshared::ClusterCfg>();
  quarloshared::Runtime rt(1);
  ::testing::internal::CaptureStdout();
  rt.block_on(fs_mount_task(cfg));
  EXPECT_THAT(
      ::testing::internal::GetCapturedStdout(),
      ::testing::HasSubstr("[quarlod/src/fs_mount_task:22]: FsMountTask: shared storage disabled"));
}

}  // namespace
}  // namespace quarlod
