// The workload table against real listeners, in a network namespace of the
// test's own so its ports are nobody else's.

#include "quarlod/workloads/workload_table.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarloshared/logger.hpp"
#include "quarloshared/runtime.hpp"
#include "testkit/test_util.hpp"
#include "vavizeduzi/clock.hpp"
#include "vavizeduzi/error.hpp"

namespace quarlod {
namespace {

namespace fs = std::filesystem;
using quarloshared::PortMgr;
using quarloshared::Runtime;
using quarloshared::RuntimeUnit;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exercises the table together with the port manager it draws from: adding a workload reserves a
// port, and removing it gives the port back. Each test gets a fresh table, port range and log
// directory, and drives the coroutines by blocking on the runtime from the test thread. All units
// share this one uuid and differ by instance number, which is what makes their names distinct.
// Results are read back through the table, the used ports and the log file.
constexpr const char* kUuid = "3f2b8c1e-7a4d-4e5f-9b6a-1c2d3e4f5a6b";

RuntimeUnit unit(uint64_t instance, uint64_t version = 1) {
  RuntimeUnit ru;
  ru.unit.unit_uuid = kUuid;
  ru.unit.unit_name = "web";
  ru.unit.unit_type = quarloshared::UnitType::Cmd;
  ru.unit.version = version;
  ru.instance = instance;
  return ru;
}

// Uses the same naming function as the daemon's code, so tests need not know the format of an
// instance name.
std::string name_of(uint64_t instance) {
  return quarloshared::workload_instance_name(unit(instance));
}

class WorkloadTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u)
        << "the table tests listen in a network namespace of their own, which needs root";
    // Detaches the calling thread alone, so it has to happen before anything here opens a socket
    // or starts a thread.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    // A new network namespace starts with its loopback interface down, and listen_on() binds to
    // loopback.
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // Made after the unshare: a thread keeps the network namespace it started in.
    rt_ = std::make_unique<Runtime>(2);
    // The 7 becomes the suffix of the log file that log() reads back.
    quarloshared::logger_configure(dir_.string(), 7);
    rt_->block_on(ports_.set_range(31000, 31009));
  }
  void TearDown() override {
    for (int fd : listeners_) ::close(fd);
  }

  std::string log() const {
    std::ifstream in(dir_ / "quarlod.log.7");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The socket stays open until TearDown, so the port counts as taken by someone the port manager
  // knows nothing about.
  void listen_on(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    listeners_.push_back(fd);
  }
  // An empty string means the add succeeded.
  std::string add_error(RuntimeUnit ru) {
    try {
      rt_->block_on(table_.add(std::move(ru), std::nullopt));
    } catch (const vavizeduzi::Error& e) {
      return e.what();
    }
    return "";
  }
  std::vector<uint16_t> used() { return rt_->block_on(ports_.used_ports()); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : rt_->block_on(table_.entries())) out.push_back(e.name());
    return out;
  }

  // The order matters: table_ is built from ports_, so ports_ comes before it, and rt_ comes first
  // so that it is destroyed after both.
  std::unique_ptr<Runtime> rt_;
  PortMgr ports_;
  WorkloadTable table_{ports_};
  testkit::TempDir dir_{"qwt-"};
  std::vector<int> listeners_;
};

TEST_F(WorkloadTableTest, UnknownNamesAreLoggedAndLeaveTheTableAlone) {
  rt_->block_on(table_.add(unit(0), std::nullopt));
  EXPECT_EQ(rt_->block_on(table_.get_status("nope")), UnitStatus::Unknown);
  EXPECT_TRUE(rt_->block_on(table_.get_ports("nope")).empty());
  // The caller gets a general message, while the log line names the workload that already exists.
  EXPECT_EQ(add_error(unit(0)), "Unable To Add Workload");
  std::string err;
  try {
    rt_->block_on(table_.set_status("nope", UnitStatus::Running));
  } catch (const vavizeduzi::Error& e) {
    err = e.what();
  }
  EXPECT_EQ(err, "Unable to set status");
  // Unlike set_status, clearing an order or removing an entry under an unknown name does not
  // throw; an exception here would fail the test.
  rt_->block_on(table_.clear_migrate("nope"));
  rt_->block_on(table_.remove("nope"));

  std::string text = log();
  EXPECT_THAT(text, HasSubstr("[quarlod/src/workload_table:"));
  EXPECT_THAT(text, HasSubstr("No status for nope"));
  EXPECT_THAT(text, HasSubstr("No ports for nope"));
  EXPECT_THAT(text, HasSubstr("Unable to set status for nope to Running"));
  EXPECT_THAT(text, HasSubstr("Trying to schedule already existing workload: " + name_of(0)));
  // The duplicate reserved nothing and changed nothing.
  EXPECT_THAT(used(), ElementsAre(31000));
  EXPECT_THAT(names(), ElementsAre(name_of(0)));
  EXPECT_EQ(rt_->block_on(table_.get_status(name_of(0))), UnitStatus::Scheduled);
}

TEST_F(WorkloadTableTest, PortsSkipListenersAndRunOut) {
  listen_on(31001);
  rt_->block_on(table_.add(unit(0), std::nullopt));
  rt_->block_on(table_.add(unit(1), std::nullopt));
  // 31000 is free and goes to the first unit. 31001 has a listener and is passed over, so the
  // second unit gets 31002.
  EXPECT_THAT(rt_->block_on(table_.get_ports(name_of(0))), ElementsAre(31000));
  EXPECT_THAT(rt_->block_on(table_.get_ports(name_of(1))), ElementsAre(31002));

  // Setting a new range keeps the existing reservations: 31000 and 31002 are reserved and 31001
  // has the listener, so nothing is left for a third unit.
  rt_->block_on(ports_.set_range(31000, 31002));
  EXPECT_EQ(add_error(unit(2)), "No free ports available in range 31000-31002");
  // The failed add leaves no entry behind.
  EXPECT_EQ(names().size(), 2u);
  EXPECT_THAT(used(), ElementsAre(31000, 31002));
}

TEST_F(WorkloadTableTest, ConcurrentAddsNeverShareAPort) {
  // A hundred ports for 40 adds, so none can fail for lack of ports and a clash can come only from
  // two adds racing.
  rt_->block_on(ports_.set_range(31000, 31099));
  std::vector<quarloshared::TaskHandle<void>> tasks;
  for (uint64_t i = 0; i < 40; ++i)
    tasks.push_back(quarloshared::spawn(rt_->executor(), table_.add(unit(i), std::nullopt)));
  // Waits for every add and rethrows its error, so the table is complete before it is read.
  for (auto& t : tasks) t.get();
  std::set<uint16_t> seen;
  for (auto& e : rt_->block_on(table_.entries())) {
    ASSERT_EQ(e.ports.size(), 1u);
    EXPECT_TRUE(seen.insert(e.ports[0]).second) << "port " << e.ports[0] << " given twice";
  }
  EXPECT_EQ(seen.size(), 40u);
}

TEST_F(WorkloadTableTest, EntriesKeepOrderTimeAndMigrationOrder) {
  // A clock set by hand makes scheduled_at comparable to an exact number.
  vavizeduzi::ManualClock clock(vavizeduzi::Clock::WallTime(std::chrono::seconds(1700000123)));
  vavizeduzi::ScopedClock use(clock);
  quarloshared::MigrateVirtualMachine order{1, 0, "10.0.0.2", 4444};
  for (uint64_t i = 0; i < 3; ++i)
    rt_->block_on(table_.add(unit(i), i == 1 ? std::optional(order) : std::nullopt));
  rt_->block_on(table_.remove(name_of(1)));
  // A second removal of the same name is harmless.
  rt_->block_on(table_.remove(name_of(1)));
  EXPECT_THAT(names(), ElementsAre(name_of(0), name_of(2)));

  // The entry added again goes to the end, not back to its old place: the order is now 0, 2, 1,
  // which is why index 2 is checked below.
  rt_->block_on(table_.add(unit(1), order));
  auto snap = rt_->block_on(table_.snapshot());
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].entry.scheduled_at, 1700000123u);
  EXPECT_FALSE(snap[0].migrate_status);
  ASSERT_TRUE(snap[2].migrate_status);
  EXPECT_EQ(snap[2].migrate_status->target_port, 4444u);
  EXPECT_EQ(snap[2].migrate_status->from_node_idx, 1);
  // A new order starts with no migration state of its own.
  EXPECT_EQ(snap[2].migrate_status->status.state, quarloshared::MigrationStatus::State::None);

  rt_->block_on(table_.clear_migrate(name_of(1)));
  // Clearing takes away just the order; the entry itself is still there at index 2.
  EXPECT_FALSE(rt_->block_on(table_.snapshot())[2].migrate_status);
}

TEST_F(WorkloadTableTest, RemovalRequestsOutliveStartAndEndStatuses) {
  rt_->block_on(table_.add(unit(0), std::nullopt));
  rt_->block_on(table_.add(unit(1), std::nullopt));
  rt_->block_on(table_.set_status(name_of(0), UnitStatus::RemoveRequested));
  // advance_status returns the status it found. Here that is the removal request, which stays in
  // force, so Running is not stored.
  EXPECT_EQ(rt_->block_on(table_.advance_status(name_of(0), UnitStatus::Running)),
            UnitStatus::RemoveRequested);
  EXPECT_EQ(rt_->block_on(table_.get_status(name_of(0))), UnitStatus::RemoveRequested);
  // Without a removal request the new status is stored: the call returns the old Scheduled, and
  // the next read gives ExitOk.
  EXPECT_EQ(rt_->block_on(table_.advance_status(name_of(1), UnitStatus::ExitOk)),
            UnitStatus::Scheduled);
  EXPECT_EQ(rt_->block_on(table_.get_status(name_of(1))), UnitStatus::ExitOk);

  // An owned request is its runner's; an unowned one is ended with its port.
  table_.claim(name_of(0));
  EXPECT_FALSE(rt_->block_on(table_.complete_unowned_removal(name_of(0))));
  table_.disown(name_of(0));
  // Nobody owns this one either, but its status is ExitOk and not a removal request, so it is left
  // in the table.
  EXPECT_FALSE(rt_->block_on(table_.complete_unowned_removal(name_of(1))));
  EXPECT_TRUE(rt_->block_on(table_.complete_unowned_removal(name_of(0))));
  EXPECT_THAT(names(), ElementsAre(name_of(1)));
  // Port 31000 was released together with the entry; 31001 still belongs to the unit that remains.
  EXPECT_THAT(used(), ElementsAre(31001));
}

}  // namespace
}  // namespace quarlod
