// The hardware inventory over fake /proc and /sys trees, and on this machine
// against independent reads of the same facts.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "hw-info/hw_info.hpp"
#include "hw-info/utils.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/shell.hpp"
#include "testkit/test_util.hpp"

namespace hw_info {
namespace {

namespace fs = std::filesystem;

// A fixture tree standing in for "/": files are written below it on demand.
class Tree {
 public:
  // Writing the same path again replaces the earlier content, which the size limit test relies on.
  void put(const std::string& abs, const std::string& content) const {
    fs::path p = root_ + abs;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void mkdir(const std::string& abs) const { fs::create_directories(root_ + abs); }
  const std::string& root() const { return root_; }

 private:
  testkit::TempDir tmp_{"hwinfo-"};
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads tmp_.
  std::string root_ = tmp_.string();
};

// nlohmann::json keeps object keys sorted, so the expected texts are in alphabetical order
// whatever order to_json names the keys in.
std::string dump(const nlohmann::json& j) {
  return j.dump();
}

// With no files at all, the collector still succeeds: single values are left out, while the two
// lists stay as empty arrays. This is also the test that goes through the runtime and the blocking
// job.
TEST(HwInfo, EmptyMachineGivesEmptyObjectsAndLists) {
  Tree t;
  quarloshared::Runtime rt(1);
  auto info = rt.block_on(hw_info_collect(t.root()));
  EXPECT_EQ(
      dump(to_json(info)),
      R"({"cpu":{},"disks":{"devices":[]},"memory":{},"networks":{"interfaces":[]},"system":{}})");
}

TEST(HwInfo, FirmwareIdentityIsTrimmedAndEachFileIsOptional) {
  Tree t;
  t.put("/sys/class/dmi/id/product_serial", "  SN-1\n");
  t.put("/sys/class/dmi/id/sys_vendor", "\n");
  auto s = hw_info_system(t.root());
  EXPECT_EQ(s.serial_number, "SN-1");
  EXPECT_EQ(s.manufacturer, "");  // present but empty
  EXPECT_EQ(s.product_name, std::nullopt);
  EXPECT_EQ(dump(to_json(s)), R"({"manufacturer":"","serial_number":"SN-1"})");
}

TEST(HwInfo, CpuModelAndCount) {
  struct Case {
    const char* cpuinfo;
    std::optional<std::string> model;
    std::optional<uint32_t> count;
  };
  // The model is the text between the first and second colon, trimmed: "Chip: rev 2 : x" gives
  // "Chip". The count is the number of lines that begin with "processor", so the indented one is
  // not counted, and no such line gives nullopt, not 0.
  const Case cases[] = {
      {"processor\t: 0\nmodel name\t: Xeon E5\r\nprocessor\t: 1\n", "Xeon E5", 2},
      {"model name\t: Chip: rev 2 : x\n", "Chip", std::nullopt},
      // The first "model name" line decides even without ":".
      {"model name here\nmodel name\t: Later\nprocessor : 0", std::nullopt, 1},
      {"model name\t:\n", "", std::nullopt},
      {"vendor_id : x\n  processor : 0\n", std::nullopt, std::nullopt},
      {"processor:0\nprocessor:1\nprocessor:2\nprocessor:3\nprocessor:4\nprocessor:5\nprocessor:"
       "6\nprocessor:7\n",
       std::nullopt, 8},
  };
  for (const auto& c : cases) {
    Tree t;
    t.put("/proc/cpuinfo", c.cpuinfo);
    auto cpu = hw_info_cpu(t.root());
    EXPECT_EQ(cpu.model_name, c.model) << c.cpuinfo;
    EXPECT_EQ(cpu.core_count, c.count) << c.cpuinfo;
  }
  // No cpuinfo file at all, as opposed to one without the wanted lines.
  Tree none;
  EXPECT_EQ(dump(to_json(hw_info_cpu(none.root()))), "{}");
}

TEST(HwInfo, MaxFrequencyFromKilohertz) {
  // The file holds kilohertz and the division drops the rest: 2000999 gives 2000 and 999 gives 0.
  // 4294967296 is 2^32, one more than 32 bits hold; it is refused although its 4294967 MHz would
  // fit, so the limit applies to the kilohertz figure.
  const std::pair<std::optional<std::string>, std::optional<uint32_t>> cases[] = {
      {"3400000\n", 3400},
      {"999", 0},
      {"2000999", 2000},
      {"+1000", 1},
      {"abc", std::nullopt},
      {"-1000", std::nullopt},
      {"", std::nullopt},
      {"4294967296", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, mhz] : cases) {
    Tree t;
    // A case without text leaves the file out, which is different from the "" case, where it
    // exists but is empty.
    if (text) t.put("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", *text);
    EXPECT_EQ(hw_info_cpu(t.root()).max_frequency_mhz, mhz) << text.value_or("(missing)");
  }
}

TEST(HwInfo, MemoryTotal) {
  // The second case has a no-break space after the colon, so it passes only with splitting on
  // Unicode white space; it also shows that a leading plus is accepted. "MemTotal:" alone is a
  // single piece and has no number to parse.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"MemFree: 5 kB\nMemTotal:       16318480 kB\n", 16318480},
      {"MemTotal:\u00a0 +42\n", 42},
      {"MemTotal: x kB\nMemTotal: 7 kB\n", std::nullopt},  // only the first line counts
      {"MemTotal:\n", std::nullopt},
      {"SwapTotal: 3 kB\n", std::nullopt},
  };
  for (const auto& [text, kb] : cases) {
    Tree t;
    t.put("/proc/meminfo", text);
    EXPECT_EQ(hw_info_memory(t.root()).total_kb, kb) << text;
  }
}

TEST(HwInfo, DisksSkipLoopAndRamDevices) {
  Tree t;
  for (auto* n : {"loop0", "ram0", "sda", "nvme0n1", "vdb"})
    t.mkdir(std::string("/sys/block/") + n);
  // Sizes count sectors of 512 bytes: 8 * 512 = 4096.
  t.put("/sys/block/sda/size", "8\n");
  t.put("/sys/block/sda/device/model", "  QEMU HARDDISK \n");
  // A size that does not parse drops only size_bytes; the device itself stays listed.
  t.put("/sys/block/nvme0n1/size", "x");
  t.put("/sys/block/nvme0n1/device/model", "");
  // 2^55 * 512 is 2^64, one past the largest 64-bit value, so the size is left out instead of
  // wrapping to 0.
  t.put("/sys/block/vdb/size", "36028797018963968");  // 2^55 sectors: beyond 2^64 bytes
  auto disks = hw_info_disks(t.root());
  std::set<std::string> got;
  // Each device is wrapped in a list of its own and its JSON put in a set, because folder entries
  // come in no fixed order.
  for (auto& d : disks.devices) got.insert(dump(to_json(HwDiskInfo{{d}})["devices"][0]));
  EXPECT_EQ(got,
            (std::set<std::string>{R"({"model":"QEMU HARDDISK","name":"sda","size_bytes":4096})",
                                   R"({"model":"","name":"nvme0n1"})", R"({"name":"vdb"})"}));
}

TEST(HwInfo, NetworksListEveryInterface) {
  Tree t;
  t.put("/sys/class/net/lo/address", "00:00:00:00:00:00\n");
  t.put("/sys/class/net/eth0.100/address", "52:54:00:12:34:56\n");
  // A folder without an address file: the interface must still be listed, just without
  // mac_address.
  t.mkdir("/sys/class/net/wg0");
  std::set<std::string> got;
  for (auto& i : hw_info_networks(t.root()).interfaces)
    got.insert(dump(to_json(HwNetworkInfo{{i}})["interfaces"][0]));
  EXPECT_EQ(got,
            (std::set<std::string>{R"({"interface":"eth0.100","mac_address":"52:54:00:12:34:56"})",
                                   R"({"interface":"lo","mac_address":"00:00:00:00:00:00"})",
                                   R"({"interface":"wg0"})"}));
}

TEST(HwInfo, OnlySmallRegularUtf8FilesAreRead) {
  Tree t;
  t.mkdir("/sys/class/dmi/id");
  // A FIFO would block a plain read for ever.
  ASSERT_EQ(::mkfifo((t.root() + "/sys/class/dmi/id/product_serial").c_str(), 0600), 0);
  // Over the 4096-byte limit, so the whole value is dropped, not cut short.
  t.put("/sys/class/dmi/id/sys_vendor", std::string(5000, 'v'));
  // The byte 0xff occurs nowhere in valid UTF-8, so one such byte rejects the whole file.
  t.put("/sys/class/dmi/id/product_name", "bad \xff name");
  auto s = hw_info_system(t.root());
  EXPECT_EQ(s.serial_number, std::nullopt);
  EXPECT_EQ(s.manufacturer, std::nullopt);
  EXPECT_EQ(s.product_name, std::nullopt);
  // Exactly 4096 bytes still reads, which pins the limit as inclusive.
  t.put("/sys/class/dmi/id/sys_vendor", std::string(4096, 'v'));
  EXPECT_EQ(hw_info_system(t.root()).manufacturer, std::string(4096, 'v'));
}

TEST(HwInfo, ThisMachineAgreesWithIndependentReads) {
  // Interface names and addresses as the ip tool lists them.
  std::set<std::string> ip_names;
  std::string links = testkit::command_output("ip -o link");
  for (auto line : split_lines(links)) {
    // For "2: eth0: <...", a is 1 and b is 7, so the name starts at 3 and is 7 - 1 - 2 = 4 long.
    // The search for b starts past the first separator, or it would find that colon again.
    auto a = line.find(": ");
    auto b = line.find(':', a + 2);
    std::string name(line.substr(a + 2, b - a - 2));
    // A stacked interface prints as "eth0.100@eth0"; sysfs has only the part before the "@".
    if (auto at = name.find('@'); at != std::string::npos) name.resize(at);
    ip_names.insert(name);
  }
  // Stops here with the command's output when it gave no names, as there would be nothing to
  // compare with.
  ASSERT_FALSE(ip_names.empty()) << links;
  std::set<std::string> ours;
  for (auto& i : hw_info_networks().interfaces) {
    ours.insert(i.interface);
    if (i.interface == "lo") {
      EXPECT_EQ(i.mac_address, "00:00:00:00:00:00");
    }
  }
  // Equal sets mean that neither side lists an interface the other lacks. One that appears or goes
  // between the two reads fails the test.
  EXPECT_EQ(ours, ip_names);

  auto mem = hw_info_memory();
  ASSERT_TRUE(mem.total_kb.has_value());
  // Pages times page size, in kB: 1000 pages of 4096 bytes are 4000 kB. Both factors are widened
  // first so that the product is worked out in 64 bits.
  uint64_t phys_kb = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) *
                     static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  EXPECT_EQ(*mem.total_kb, phys_kb);

  auto cpu = hw_info_cpu();
  // Compared with the processors online, not those configured, as /proc/cpuinfo lists the online
  // ones.
  EXPECT_EQ(cpu.core_count, static_cast<uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_TRUE(cpu.model_name.has_value());
}

}  // namespace
}  // namespace hw_info
