// The container registry, device and settings commands run for real against
// the test hub, and a registry password typed on a terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/test_util.hpp"

#include "admin_fixture.hpp"

namespace {

using namespace admin_test;

// Registries carry a password, so besides the requests sent this test checks that listings show a
// mask in its place. It also covers the two ways to pass one without a terminal: as an argument
// and through standard input.
TEST_F(Admin, Registry) {
  // User and method are fixed because the registries listed below share them; just the UUID, name
  // and URL differ.
  auto reg = [](const char* uuid, const char* name, const char* url) {
    return "* " + std::string(name) + "\n    UUID: " + uuid + "\n    URL: " + url +
           "\n    User: robot\n    Method: docker\n";
  };
  // This is what the padded arguments must become: " n " is sent as "n", " DOCKER " as "docker"
  // and " p w " as "p w". Outer blanks go, the blank inside the password stays.
  json create_body = body({{"container_registry_name", "n"},
                           {"method", "docker"},
                           {"passwd", "p w"},
                           {"url", "https://r"},
                           {"user", "u"}});
  // The UUID contains letters, so turning it into upper case really changes it and the update
  // below proves that it is normalised.
  const std::string ru = "abcdef01-0000-4000-8000-000000000001";
  // An update carries the same fields as a create plus the registry's UUID. On the command line
  // the name comes last here, whereas create takes it first.
  json update_body = body({{"container_registry_name", "n"},
                           {"container_registry_uuid", ru},
                           {"method", "docker"},
                           {"passwd", "p w"},
                           {"url", "https://r"},
                           {"user", "u"}});
  check({
      {{"registry", "list"},
       0,
       reg("r-2", "upper", "https://Reg.example") + reg("r-1", "lower", "https://reg.example") +
           reg("r-3", "lower-again", "https://reg.example"),
       "",
       {{"w_list_container_registries", body({})}}},
      {{"registry", "list", "-J", ".registries[].passwd"},
       0,
       "[\"********\",\"********\",\"********\"]\n",
       "",
       {{"w_list_container_registries", body({})}}},
      {{"registry", "create", " n ", " DOCKER ", "https://r", " u ", " p w "},
       0,
       "Container Registry \"r-new\" created\n",
       "",
       {{"w_create_container_registry", create_body}}},
      {{"registry", "update", "{" + upper(ru) + "}", "docker", "https://r", "u", "p w", "n", "-j"},
       0,
       "{\n  \"container_registry_uuid\": \"\\\"r-1\\\"\"\n}\n",
       "",
       {{"w_update_container_registry", update_body}}},
      {{"registry", "create", "n", "docker://", "https://r", "u", "p"}, 2, "", "", {}},
  });
  // Two checks are needed: the first finds a password text that slipped through, the second makes
  // sure that the field is still there in masked form and hasn't simply been dropped.
  auto r = run({"registry", "list", "-j"});
  EXPECT_EQ(r.out.find("pw-of-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"passwd\": \"********\""), std::string::npos) << r.out;

  // A password given as "-" comes from standard input, exactly as typed.
  std::string in = home_.dir() + "/pw";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // program reads it. The outer blanks and the two-byte UTF-8 letter show whether the password is
  // altered on the way.
  std::ofstream(in) << " s3 cr\xC3\xA9t \n";
  // The record is emptied so that request 0 below belongs to this run.
  hub_->clear_requests();
  RunOptions o;
  o.stdin_from = in;
  r = run({"registry", "create", "n", "docker", "https://r", "u", "-"}, o);
  // This has to stop the test on failure, because the next line indexes a request that a failed
  // run may not have sent.
  ASSERT_EQ(r.status, 0) << r.err;
  // Just the line end is removed. The outer blanks stay, unlike those of a password given as an
  // argument, which are trimmed.
  EXPECT_EQ(hub_->requests()[0]["body"]["passwd"], " s3 cr\xC3\xA9t ");
  // Truncating leaves an empty file under the same path, and the options still point to it, so the
  // next run meets end of input at once. That must be an error and not an empty password.
  std::ofstream(in, std::ios::trunc).flush();
  r = run({"registry", "update", ru, "docker", "https://r", "u", "-", "n"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: No password on standard input\n");
}

// Whether the terminal behind `fd` echoes what is typed.
bool echoes(int fd) {
  // The structure starts zeroed, so if the modes can't be read the failure is recorded and the
  // function returns false instead of reading an undefined value.
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return (t.c_lflag & ECHO) != 0;
}

// Waits (up to a generous limit) until the terminal's echo is `on`.
bool wait_echo(int fd, bool on) {
  // Polling is needed because the program changes the terminal modes in its own time and the test
  // gets no signal when it does.
  return testkit::eventually([&] { return echoes(fd) == on; }, std::chrono::seconds(30),
                             std::chrono::milliseconds(10));
}

// Everything the program wrote to the terminal so far.
std::string drain(int master) {
  std::string out;
  char buf[4096];
  pollfd p{master, POLLIN, 0};
  // Collection ends once 200 ms pass without new output, or when poll reports something other than
  // readable data, such as a hang-up. The wait also keeps the loop that calls this from spinning.
  while (poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
    ssize_t n = read(master, buf, sizeof buf);
    // A read from the master side can fail once the other side is closed, so an error is treated
    // like the end of the output.
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// A password typed on a terminal is not echoed, and the terminal gets its echo
// back afterwards, also when the user presses Ctrl-C while typing.
TEST_F(Admin, RegistryPasswordFromTerminalIsNotEchoed) {
  // The same options serve both passes, one with a completed password and one interrupted halfway.
  const RunOptions o = trusting_hub();
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "Ctrl-C" : "typed");
    hub_->clear_requests();
    // Inside the loop this variable hides the fixture's run(), and holds the process id and the
    // master side of the terminal instead. Both must be cleaned up by hand at the end of the pass.
    auto run = home_.start_on_pty({"registry", "create", "n", "docker", "https://r", "u", "-"}, o);
    ASSERT_GT(run.pid, 0);
    // The parent keeps the terminal open, so its modes can be read after the exit.
    int slave = open(ptsname(run.master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Echo must be on at the start, otherwise the waiting below would succeed at once and the
    // final check for restored echo would prove nothing.
    ASSERT_TRUE(echoes(slave));
    // The terminal echoes characters as they arrive, so nothing may be typed until echo is off.
    // Writing earlier would show the password however well the program behaves.
    EXPECT_TRUE(wait_echo(slave, false)) << "echo stayed on while the password was read";
    // Byte 3 is Ctrl-C, which the terminal turns into SIGINT. Both texts contain "typ", so one
    // search at the end covers both passes. The interrupted one has no newline, so no complete
    // line is ever entered.
    const std::string typed = interrupt ? "half-typ\x03" : "s3cr3t-typed\n";
    ASSERT_EQ(write(run.master, typed.data(), typed.size()), ssize_t(typed.size()));
    std::string shown;
    int ws = 0;
    // The limit uses the steady clock, so a change of the system time can't shorten or lengthen
    // it.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG, waitpid returns 0 as long as the program runs. Output is read in the meantime,
    // since a program writing to a full terminal buffer would block and not reach its end.
    while (waitpid(run.pid, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        // After the kill a blocking waitpid collects the process, so none is left behind. The
        // failure is recorded without leaving the test, which lets the descriptors below be
        // closed.
        kill(run.pid, SIGKILL);
        waitpid(run.pid, &ws, 0);
        ADD_FAILURE() << "the program did not end";
        break;
      }
      shown += drain(run.master);
    }
    // Picks up what was written between the last read and the exit; without it the success message
    // could be missed.
    shown += drain(run.master);
    if (interrupt) {
      // The program must end by the signal itself, not by an ordinary exit with an error code, so
      // that a calling shell can tell it was interrupted. The half-typed password must not have
      // led to a request.
      EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGINT) << ws << "\n" << shown;
      EXPECT_TRUE(hub_->requests().empty());
    } else {
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws << "\n" << shown;
      // Stops the test when there is no request, as the next line indexes the first one.
      ASSERT_EQ(hub_->requests().size(), 1u) << shown;
      // The Enter key that ends the input must not become part of the password.
      EXPECT_EQ(hub_->requests()[0]["body"]["passwd"], "s3cr3t-typed");
      EXPECT_NE(shown.find("Container Registry \"r-new\" created"), std::string::npos) << shown;
    }
    // Looks through everything the terminal showed, prompt and messages included, for a piece of
    // the typed password.
    EXPECT_EQ(shown.find("typ"), std::string::npos) << shown;
    // The modes belong to the terminal and outlive the program, so reading them after its end
    // shows what a user's shell would be left with.
    EXPECT_TRUE(echoes(slave)) << "echo not restored";
    close(slave);
    close(run.master);
  }
}

// The device names aren't in alphabetical order, and the two named tv stay separate rows. The type
// column shows the name looked up for a code: "cam" becomes IP Camera, the later of the two names
// that the type table gives it. Times are printed as UTC, so a stamp of 1 second reads 1970-01-01
// 00:00:01.
const std::string kZetaTable =
    "┌─────────────┬──────────────────────────────────────┬────────────┬───────────────────┬───────"
    "──────────────┐\n"
    "│ Device Name │ UUID                                 │ Type       │ MAC Address       │ Last "
    "Updated        │\n"
    "├─────────────┼──────────────────────────────────────┼────────────┼───────────────────┼───────"
    "──────────────┤\n"
    "│ tv          │ d0d0d0d0-0000-4000-8000-000000000002 │ Television │ AA:BB:CC:DD:EE:03 │ "
    "2023-11-14 22:13:20 │\n"
    "├─────────────┼──────────────────────────────────────┼────────────┼───────────────────┼───────"
    "──────────────┤\n"
    "│ cam-z       │ d0d0d0d0-0000-4000-8000-000000000001 │ IP Camera  │ AA:BB:CC:DD:EE:04 │ "
    "1970-01-01 00:00:01 │\n"
    "├─────────────┼──────────────────────────────────────┼────────────┼───────────────────┼───────"
    "──────────────┤\n"
    "│ tv          │ d0d0d0d0-0000-4000-8000-000000000005 │ Television │ AA:BB:CC:DD:EE:05 │ "
    "1970-01-01 00:00:02 │\n"
    "└─────────────┴──────────────────────────────────────┴────────────┴───────────────────┴───────"
    "──────────────┘\n";
// The code cam occurs twice with different names, and the type listing shows both entries. Device
// output, by contrast, needs one name per code.
const std::string kTypesTable =
    "┌──────┬────────────┐\n"
    "│ Code │ Name       │\n"
    "├──────┼────────────┤\n"
    "│ cam  │ Camera     │\n"
    "├──────┼────────────┤\n"
    "│ tv   │ Television │\n"
    "├──────┼────────────┤\n"
    "│ cam  │ IP Camera  │\n"
    "└──────┴────────────┘\n";

// Devices are stored per cluster, so finding one by UUID alone means fetching the clusters and
// then their devices until it turns up. The expected requests record how far that search went.
TEST_F(Admin, DeviceReads) {
  const std::string alpha = sp::kClusterAlpha, zeta = sp::kClusterZeta, both = sp::kDeviceBoth;
  const Call clusters{"w_get_project_clusters", body({})};
  const Call devs_alpha{"w_get_devices_by_cluster", body({{"cluster_uuid", alpha}})};
  const Call devs_zeta{"w_get_devices_by_cluster", body({{"cluster_uuid", zeta}})};
  const Call types{"w_get_managed_workloads", body({})};
  // Well formed but in neither cluster, so it passes the argument check and forces a search to the
  // end.
  const std::string missing = "d0d0d0d0-0000-4000-8000-0000000000ff";
  // The lookups by UUID and by name must print the same block, so both build their expected text
  // here.
  auto details = [](std::string uuid, std::string name, std::string type, std::string mac,
                    std::string cluster, std::string when) {
    return "Device Details\n  UUID:           " + uuid + "\n  Name:           " + name +
           "\n  Type:           " + type + "\n  MAC Address:    " + mac +
           "\n  Cluster UUID:   " + cluster + "\n  Last Updated:   " + when + "\n";
  };
  // Listing fetches the types even for an empty cluster, whereas a failed lookup ends before they
  // are requested. JSON keeps the stored values, such as "aa-bb-cc-dd-ee-02" and the code "lp",
  // while text shows MAC addresses in capitals with colons. UUIDs are accepted in capitals or with
  // a "urn:uuid:" prefix. Names must match in case, so "TV" isn't found; "tv" occurs twice in zeta
  // and the first one is returned.
  check({
      {{"device", "list", upper(zeta)},
       0,
       "Cluster: " + zeta + "\n\n" + kZetaTable,
       "",
       {devs_zeta, types}},
      {{"device", "list", "c9c9c9c9-0000-4000-8000-000000000000"},
       0,
       "No devices found in cluster c9c9c9c9-0000-4000-8000-000000000000\n",
       "",
       {{"w_get_devices_by_cluster",
         body({{"cluster_uuid", "c9c9c9c9-0000-4000-8000-000000000000"}})},
        types}},
      {{"device", "list", alpha, "-J", "/devices/1"},
       0,
       "{\"cluster_uuid\":\"" + alpha +
           "\",\"mac_address\":\"aa-bb-cc-dd-ee-02\",\"managed_device_type\":\"lp\",\"name\":"
           "\"printer\",\"updated_tstamp\":0,"
           "\"uuid\":\"d0d0d0d0-0000-4000-8000-000000000003\"}\n",
       "",
       {devs_alpha, types}},
      // Clusters are searched in name order (alpha before zeta), the first match wins.
      {{"device", "get", "urn:uuid:" + upper(both)},
       0,
       details(both, "cam-a", "IP Camera", "AA:BB:CC:DD:EE:01", alpha, "1970-01-01 00:00:00"),
       "",
       {clusters, devs_alpha, types}},
      {{"device", "get", sp::kDeviceZeta},
       0,
       details(sp::kDeviceZeta, "tv", "Television", "AA:BB:CC:DD:EE:03", zeta,
               "2023-11-14 22:13:20"),
       "",
       {clusters, devs_alpha, devs_zeta, types}},
      {{"device", "get", missing},
       1,
       "",
       "Error: Managed device not found: " + missing + "\n",
       {clusters, devs_alpha, devs_zeta}},
      {{"device", "get-by-name", zeta, "tv"},
       0,
       details(sp::kDeviceZeta, "tv", "Television", "AA:BB:CC:DD:EE:03", zeta,
               "2023-11-14 22:13:20"),
       "",
       {devs_zeta, types}},
      {{"device", "get-by-name", zeta, "TV"},
       1,
       "",
       "Error: Managed device not found with name: TV in cluster: " + zeta + "\n",
       {devs_zeta}},
      {{"device", "get-by-name", alpha, "printer", "-J", ".device.name"},
       0,
       "\"printer\"\n",
       "",
       {devs_alpha, types}},
      {{"device", "list-device-types"},
       0,
       "Available Device Types:\n\n" + kTypesTable,
       "",
       {types}},
      {{"device", "list-device-types", "-J", "/managed_device_types/0"},
       0,
       "{\"id\":\"cam\",\"name\":\"Camera\",\"uuid\":\"mw-1\",\"workload_type\":\"3\"}\n",
       "",
       {types}},
  });
  // The device types are needed in JSON mode too.
  hub_->script("w_get_managed_workloads", TestHub::reply_json({{"error", "down"}}));
  // Standard output stays empty even though the devices themselves were fetched, so a script
  // doesn't get half a result.
  check({{{"device", "list", zeta, "-j"},
          1,
          "",
          "Error: Failed request: down\n",
          {devs_zeta, types}}});
  // An empty type list isn't an error, unlike the failed request above. The device is still shown,
  // with its type code "tv" standing where the name "Television" would be.
  hub_->script("w_get_managed_workloads", TestHub::ok({{"managed_workloads", json::array()}}));
  check({{{"device", "list-device-types"}, 0, "No device types found\n", "", {types}},
         {{"device", "get-by-name", zeta, "tv"},
          0,
          details(sp::kDeviceZeta, "tv", "tv", "AA:BB:CC:DD:EE:03", zeta, "2023-11-14 22:13:20"),
          "",
          {devs_zeta, types}}});
}

// Checks the changing commands with a focus on the order of steps: which input is refused before
// any request, which after a lookup, and when the changing request is sent or left out.
TEST_F(Admin, DeviceChanges) {
  const std::string alpha = sp::kClusterAlpha, zeta = sp::kClusterZeta, both = sp::kDeviceBoth;
  const Call clusters{"w_get_project_clusters", body({})};
  const Call devs_alpha{"w_get_devices_by_cluster", body({{"cluster_uuid", alpha}})};
  const Call devs_zeta{"w_get_devices_by_cluster", body({{"cluster_uuid", zeta}})};
  const Call types{"w_get_managed_workloads", body({})};
  // The hub's reply to a create supplies this UUID; it isn't part of the arguments or of the
  // request.
  const std::string made = "d0d0d0d0-0000-4000-8000-000000000009";
  // The codes are listed once each, although cam occurs twice among the types.
  const std::string bad_type =
      "Error: Invalid device type: nope. Available types: [\"cam\", \"tv\"]\nRun 'device "
      "list-device-types' to see "
      "available types\n";
  const std::string name_error = "Error: Device name must be between 1 and 128 characters\n";
  // An update sends the complete device, not just the changed field. Changing the MAC address of
  // cam-a alone therefore still sends its name and its type code.
  auto update_body = [&](std::string name, std::string type, std::string mac) {
    return body({{"managed_device_uuid", both},
                 {"managed_device_name", name},
                 {"managed_device_type", type},
                 {"mac_address", mac}});
  };
  std::string two_byte_name;  // 65 characters, 130 bytes
  // The letter takes two bytes in UTF-8, so the name has 65 characters but 130 bytes. It is
  // refused, which shows that the limit of 128 counts bytes, whatever the message says.
  for (int i = 0; i < 65; ++i) two_byte_name += "\xC3\xA9";
  // Plain text even with -j, as the second unchanged row below expects.
  const std::string unchanged = "No changes provided. Device remains unchanged.\n";
  // A create checks the name before any request and the type after fetching the types; an update
  // looks up the device first. The name " n " is sent with its blanks while the MAC address is
  // trimmed. Values equal to the stored ones cause no update request, but a MAC address that
  // differs just in letter case counts as a change. Removing a device fetches the types even with
  // -j, before the removal is sent.
  check({
      {{"device", "create", alpha, " n ", "cam", " aa:BB-cc:dd-ee:ff ", "-j"},
       0,
       "{\n  \"managed_device_uuid\": \"" + made + "\"\n}\n",
       "",
       {types,
        {"w_create_device", body({{"cluster_uuid", alpha},
                                  {"managed_device_name", " n "},
                                  {"managed_device_type", "cam"},
                                  {"mac_address", "aa:BB-cc:dd-ee:ff"}})}}},
      {{"device", "create", alpha, "n", "nope", "AA:BB:CC:DD:EE:FF"}, 1, "", bad_type, {types}},
      {{"device", "create", alpha, std::string(129, 'x'), "cam", "AA:BB:CC:DD:EE:FF"},
       1,
       "",
       name_error,
       {}},
      {{"device", "create", alpha, "", "cam", "AA:BB:CC:DD:EE:FF"}, 1, "", name_error, {}},
      {{"device", "create", alpha, two_byte_name, "cam", "AA:BB:CC:DD:EE:FF"},
       1,
       "",
       name_error,
       {}},
      {{"device", "create", alpha, "n", "cam", "AA:BB:CC:DD:EE"}, 2, "", "", {}},
      {{"device", "update", both}, 0, unchanged, "", {clusters, devs_alpha}},
      {{"device", "update", both, "-n", "cam-a", "-t", "cam", "-m", "AA:BB:CC:DD:EE:01", "-j"},
       0,
       unchanged,
       "",
       {clusters, devs_alpha}},
      {{"device", "update", both, "-m", "aa:bb:cc:dd:ee:01", "-j"},
       0,
       "{\n  \"managed_device_uuid\": \"" + both + "\"\n}\n",
       "",
       {clusters,
        devs_alpha,
        {"w_update_device", update_body("cam-a", "cam", "aa:bb:cc:dd:ee:01")}}},
      {{"device", "update", both, "-t", "nope"}, 1, "", bad_type, {clusters, devs_alpha, types}},
      {{"device", "update", both, "-n", std::string(129, 'y')},
       1,
       "",
       name_error,
       {clusters, devs_alpha}},
      {{"device", "remove", sp::kDeviceZeta, "-j"},
       0,
       "{\n  \"managed_device_uuid\": \"" + std::string(sp::kDeviceZeta) + "\"\n}\n",
       "",
       {clusters,
        devs_alpha,
        devs_zeta,
        types,
        {"w_remove_device", body({{"managed_device_uuid", sp::kDeviceZeta}})}}},
      {{"device", "remove", sp::kDeviceZeta},
       0,
       "Device removed successfully\n  UUID:           " + std::string(sp::kDeviceZeta) +
           "\n  Name:           tv\n  Type:           Television\n  MAC Address:    "
           "AA:BB:CC:DD:EE:03\n"
           "  Cluster UUID:   " +
           zeta + "\n",
       "",
       {clusters,
        devs_alpha,
        devs_zeta,
        types,
        {"w_remove_device", body({{"managed_device_uuid", sp::kDeviceZeta}})}}},
  });

  // Text output: the change lines, then the device with the time of the change.
  auto r = run({"device", "update", both, "-t", "tv", "-n", "cam-b"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Searching backwards from position 0 can match just at the start, so a result of 0 means that
  // the output begins with this text. The time of the change differs from run to run, so the
  // expected text stops after the "20" of the year.
  EXPECT_EQ(r.out.rfind(
                "Device updated successfully\n\n  Name:           cam-a -> cam-b\n"
                "  Type:           IP Camera -> Television\n\nUpdated Device:\n  UUID:           " +
                    both +
                    "\n  Name:           cam-b\n  Type:           Television\n"
                    "  MAC Address:    AA:BB:CC:DD:EE:01\n  Cluster UUID:   " +
                    alpha + "\n  Last Updated:   20",
                0),
            0u)
      << r.out;
  // 128 bytes is the longest name accepted; the table above refuses 129.
  r = run({"device", "create", alpha, std::string(128, 'x'), "tv", "AA:BB:CC:DD:EE:FF"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Again just the beginning is compared, up to the type line. The name must be printed in full,
  // not shortened.
  EXPECT_EQ(r.out.rfind("Device created successfully\n  UUID:           " + made +
                            "\n  Name:           " + std::string(128, 'x') +
                            "\n  Type:           Television\n",
                        0),
            0u)
      << r.out;

  // Without device types a create lists none; a JSON update of the MAC address
  // needs none, while the text form fails after the change.
  hub_->script("w_get_managed_workloads", TestHub::reply_json({{"error", "down"}}));
  check({{{"device", "update", both, "-m", "AA:BB:CC:DD:EE:0A"},
          1,
          "",
          "Error: Failed request: down\n",
          {clusters,
           devs_alpha,
           {"w_update_device", update_body("cam-a", "cam", "AA:BB:CC:DD:EE:0A")},
           types}}});
  // With no types defined even "cam" is refused, and no create is sent. The message must still be
  // well formed, with an empty list in brackets.
  hub_->script("w_get_managed_workloads", TestHub::ok({{"managed_workloads", json::array()}}));
  check({{{"device", "create", alpha, "n", "cam", "AA:BB:CC:DD:EE:FF"},
          1,
          "",
          "Error: Invalid device type: cam. Available types: []\nRun 'device list-device-types' to "
          "see available types\n",
          {types}}});
  // The identifier is a number here. It must be reported as missing, not converted to the text
  // "5".
  hub_->script("w_create_device", TestHub::ok({{"managed_device_uuid", 5}}));
  // The empty type list scripted above would still apply and would stop the command at the type
  // check, so the usual types are put back to let it reach the create.
  hub_->script("w_get_managed_workloads", sp::admin_script()["w_get_managed_workloads"]);
  auto c = run({"device", "create", alpha, "n", "cam", "AA:BB:CC:DD:EE:FF"});
  EXPECT_EQ(c.err, "Error: Missing device UUID in response\n");
}

// The hub keeps the four retention periods as one record. Changing one of them means reading the
// record, replacing the given values and writing all four back, which the request lists below make
// visible.
TEST_F(Admin, Settings) {
  const Call get{"w_get_entity_metrics_logs_retention_config", body(json::object(), "")};
  // The arguments follow the order phase 1, phase 2, logs, metrics. The last two are easy to swap,
  // since both are 400 in the stored record.
  auto set = [](int p1, int p2, int logs, int metrics) {
    return Call{"w_set_entity_metrics_logs_retention_config",
                body({{"phase1_days", p1},
                      {"phase2_days", p2},
                      {"delete_logs_after_days", logs},
                      {"delete_metrics_after_days", metrics}},
                     "")};
  };
  // The stored record is 8, 35, 400 and 400 days, and options replace single values before the
  // check. Phase 1 must be less than phase 2 and phase 2 less than the metrics limit, strictly, so
  // 400 against 400 fails. The logs limit isn't tied to the phases: 1 day passes with phase 1 at
  // 9. A zero metrics limit is named as such and not reported as a failed comparison with 35. For
  // logs, zero is refused before the record is read. The get commands print text despite -j and
  // -J.
  check({
      {{"settings", "get-metrics-retention", "-j"},
       0,
       "Metrics Retention Configuration:\n  Phase 1: 8 days\n  Phase 2: 35 days\n  Delete logs "
       "after: 400 days\n"
       "  Delete metrics after: 400 days\n",
       "",
       {get}},
      {{"settings", "get-log-retention", "-J", "."},
       0,
       "Log Retention Configuration:\n  Delete after: 400 days\n",
       "",
       {get}},
      {{"settings", "set-metrics-retention"},
       0,
       "Metrics retention configuration updated:\n  Phase 1: 8 days\n  Phase 2: 35 days\n  Delete "
       "logs after: 400 "
       "days\n  Delete metrics after: 400 days\n",
       "",
       {get, set(8, 35, 400, 400)}},
      {{"settings", "set-metrics-retention", "--delete-logs-after-days", "1", "--phase1-days", "9"},
       0,
       "Metrics retention configuration updated:\n  Phase 1: 9 days\n  Phase 2: 35 days\n  Delete "
       "logs after: 1 "
       "days\n  Delete metrics after: 400 days\n",
       "",
       {get, set(9, 35, 1, 400)}},
      {{"settings", "set-metrics-retention", "--phase2-days", "5"},
       1,
       "",
       "Error: phase1-days (8) must be less than phase2-days (5)\n",
       {get}},
      {{"settings", "set-metrics-retention", "--phase2-days", "400"},
       1,
       "",
       "Error: phase2-days (400) must be less than delete-metrics-after-days (400)\n",
       {get}},
      {{"settings", "set-metrics-retention", "--phase1-days", "0"},
       1,
       "",
       "Error: phase1-days must be greater than 0\n",
       {get}},
      {{"settings", "set-metrics-retention", "--delete-metrics-after-days", "0"},
       1,
       "",
       "Error: delete-metrics-after-days must be greater than 0\n",
       {get}},
      {{"settings", "set-log-retention", "--delete-after-days", "0"},
       1,
       "",
       "Error: delete-after-days must be greater than 0\n",
       {}},
      {{"settings", "set-log-retention", "--delete-after-days", "3"},
       0,
       "Log retention updated: delete after 3 days\n",
       "",
       {get, set(8, 35, 3, 400)}},
      {{"settings", "set-log-retention"}, 2, "", "", {}},
  });
  // A read that fails leaves the record alone.
  hub_->script("w_get_entity_metrics_logs_retention_config", TestHub::ok({{"phase1_days", 8}}));
  // The argument 0 is invalid too, yet the error is about the incomplete record, because reading
  // comes before checking. No write may follow, as the missing periods would have to be made up.
  check({{{"settings", "set-metrics-retention", "--phase1-days", "0"},
          1,
          "",
          "Error: MetricsRetentionConfig::from_json: /phase2_days not found\n",
          {get}}});
}

}  // namespace
