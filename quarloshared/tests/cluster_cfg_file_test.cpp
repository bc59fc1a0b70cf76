// The cluster.cfg, hub and node configuration records read from TOML: the message
// of the first bad value, every record form, and a hub reply written and read back.

#include "quarloshared/cluster_cfg_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarloshared/hub_cfg.hpp"
#include "quarloshared/node_cfg.hpp"
#include "vavizeduzi/error.hpp"

namespace quarloshared {
namespace {

// The smallest document the cluster reader accepts: both required tables with their one required
// key. It ends inside [cluster], so a bare key appended to it, such as log_max_upload_size,
// becomes a cluster key, while an appended [node0] header opens a new table. Root keys such as
// `blockserver = [...]` must therefore be put before it.
const std::string kHead = "[local_node]\nindex = 0\n[cluster]\nuuid = \"u\"\n";

// Runs f and turns its outcome into a string that EXPECT_EQ can compare. The marker "<read>"
// stands for a document that was accepted, so a reader that stops refusing a value shows up as a
// plain text mismatch. Exceptions that are not a vavizeduzi::Error pass through and fail the test.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const vavizeduzi::Error& e) {
    return e.text();
  }
  return "<read>";
}

// Cuts off the position block that precedes the message. Without a newline rfind gives npos, and
// npos + 1 wraps to 0, so a one-line message comes back whole; errors about the root, which have
// no position block, can go through the same comparison.
std::string last_line(const std::string& s) {
  return s.substr(s.rfind('\n') + 1);
}

// `message` is the last line of the error text, without the position lines that
// ErrorsPointAtTheValueOrTable checks.
struct Case {
  std::string doc;
  std::string message;
};

TEST(ClusterCfgFile, GivesTheSchemaMessageOfTheFirstBadValue) {
  // The integer rows step through the widths: 256 is one past the largest u8, 18446744073709551616
  // is 2^64 and is reported as i128, and 170141183460469231731687303715884105728 is 2^127 and is
  // reported as u128. In the `[[cluster]]` row the value is an array, so its first element is read
  // as the uuid and turns out to be a map. Rows that need an earlier root key put their text
  // before the header.
  const Case cases[] = {
      {"", "missing field `local_node`"},
      {"[cluster]\nuuid = \"u\"\n", "missing field `local_node`"},
      {"[local_node]\nindex = 0\n", "missing field `cluster`"},
      {"[local_node]\n[cluster]\nuuid = \"u\"", "missing field `index`"},
      {"local_node = 1979-05-27\n[cluster]\nuuid = \"u\"", "missing field `index`"},
      {"[local_node]\nindex = 256\n[cluster]\nuuid = \"u\"",
       "invalid value: integer `256`, expected u8"},
      {"[local_node]\nindex = -1\n[cluster]\nuuid = \"u\"",
       "invalid value: integer `-1`, expected u8"},
      {"[local_node]\nindex = 1.5\n[cluster]\nuuid = \"u\"",
       "invalid type: floating point `1.5`, expected u8"},
      {"[local_node]\nindex = 18446744073709551616\n[cluster]\nuuid = \"u\"",
       "invalid type: integer `18446744073709551616` as i128, expected u8"},
      {"[local_node]\nindex = 170141183460469231731687303715884105728\n[cluster]\nuuid = \"u\"",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u8"},
      {"cluster = true\n[local_node]\nindex = 0",
       "invalid type: boolean `true`, expected struct IClusterFile"},
      {"cluster = []\n[local_node]\nindex = 0",
       "invalid length 0, expected struct IClusterFile with 7 elements"},
      {"[[cluster]]\nuuid = \"u\"\n[local_node]\nindex = 0",
       "invalid type: map, expected a string"},
      {"[local_node]\nindex = 0\n[cluster]\nuuid = 5",
       "invalid type: integer `5`, expected a string"},
      {kHead + "log_max_upload_size = -1", "invalid value: integer `-1`, expected u64"},
      {kHead + "images_on_shared = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {kHead + "cluster_notes = \"n\"",
       "invalid type: string \"n\", expected struct IClusterNotesFile"},
      {kHead + "cluster_notes = [\"a\"]",
       "invalid length 1, expected struct IClusterNotesFile with 6 elements"},
      {kHead + "[localmanagementpages]\nurls = [\"a\", 1]",
       "invalid type: integer `1`, expected a string"},
      {"localmanagementpages = []\n" + kHead,
       "invalid length 0, expected struct ILocalManagementPages with 1 element"},
      // Shared storage kinds.
      {kHead + "shared_storage = {}", "missing field `type`"},
      {kHead + "shared_storage.type = \"NFS\"",
       "unknown variant `NFS`, expected `quarlofs` or `nfs`"},
      {kHead + "shared_storage.type = 2", "wanted string or table"},
      {kHead + "shared_storage.type = [\"nfs\"]", "wanted string or table"},
      {kHead + "shared_storage.type = {}", "wanted exactly 1 element, found 0 elements"},
      {kHead + "shared_storage.type = {nfs = {}, quarlofs = {}}",
       "wanted exactly 1 element, more than 1 element"},
      {kHead + "shared_storage.type = {ceph = {}}",
       "unknown variant `ceph`, expected `quarlofs` or `nfs`"},
      {kHead + "shared_storage.type = {nfs = {a = 1}}", "expected empty table"},
      {kHead + "shared_storage.type = {nfs = [1]}", "expected empty array"},
      {kHead + "shared_storage.type = {nfs = \"x\"}", "expected table, found string"},
      {kHead + "shared_storage.type = {nfs = 1.0}", "expected table, found float"},
      {kHead + "shared_storage.type = {nfs = 1979-05-27}", "expected table, found datetime"},
      {kHead + "shared_storage = [\"nfs\"]",
       "invalid length 1, expected struct ISharedStorageFile with 4 elements"},
      // Node tables: aliases, lists, flags.
      {kHead + "[node0]\nuuid = \"a\"\nnode_uuid = \"a\"\nfrontend = []\nbackend = []",
       "duplicate field `node_uuid`"},
      {kHead + "[node0]\nuuid = \"a\"\nfrontend = []\nfrontend_ips = []\nbackend = []",
       "duplicate field `frontend_ips`"},
      {kHead + "[node0]\nuuid = \"a\"\nfrontend_ips = \"1.2.3.4\"\nbackend = []",
       "invalid type: string \"1.2.3.4\", expected a sequence"},
      {kHead + "[node0]\nuuid = \"a\"\nfrontend = []", "missing field `backend_ips`"},
      {kHead + "[node0]\nfrontend = []\nbackend = []", "missing field `node_uuid`"},
      {kHead + "[node0]\nuuid = \"a\"\nfrontend = []\nbackend = []\nis_storage_server = 1",
       "invalid type: integer `1`, expected a boolean"},
      {kHead + "[node0]\nuuid = \"a\"\nfrontend = []\nbackend = []\nnode_state = 300",
       "invalid value: integer `300`, expected u8"},
      {kHead + "[node0]\nuuid = \"a\"\nfrontend = []\nbackend = []\nplacement_tag_mask = "
               "18446744073709551616",
       "invalid type: integer `18446744073709551616` as i128, expected u64"},
      {"node3 = [\"a\", []]\n" + kHead,
       "invalid length 2, expected struct INodeFile with 7 elements"},
      // Block server.
      {kHead + "[blockserver]\nport = 65536", "invalid value: integer `65536`, expected u16"},
      {"blockserver = [\"x\"]\n" + kHead,
       "invalid length 1, expected struct IBlockserverFile with 5 elements"},
      // Keys are read in byte order: blockserver before node0.
      {kHead + "[node0]\nuuid = 1\n[blockserver]\nport = -1",
       "invalid value: integer `-1`, expected u16"},
      // Unknown keys are skipped whatever they hold, except numbers too large to hold.
      {kHead + "other = 1e999", "floating-point number overflowed"},
      {kHead + "[node8]\nx = [340282366920938463463374607431768211456]",
       "integer number overflowed"},
  };
  for (const auto& c : cases) {
    // Rows share one EXPECT line, so the trace is what tells which document failed.
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(last_line(error_of([&] { parse_cluster_cfg(c.doc); })), c.message);
  }
}

// Checks the part that last_line drops elsewhere: line and column count from 1, the source line is
// quoted, and the carets span the text at fault.
TEST(ClusterCfgFile, ErrorsPointAtTheValueOrTable) {
  // `index = ` takes eight characters, so the value starts at column 9, and 256 is underlined with
  // three carets.
  EXPECT_EQ(
      error_of([] { parse_cluster_cfg("[local_node]\nindex = 256\n[cluster]\nuuid = \"u\"\n"); }),
      "TOML parse error at line 2, column 9\n"
      "  |\n"
      "2 | index = 256\n"
      "  |         ^^^\n"
      "invalid value: integer `256`, expected u8");
  EXPECT_EQ(
      error_of([] { parse_cluster_cfg("[local_node]\nindex = 0\n\n[cluster]\nnotuuid = 1\n"); }),
      "TOML parse error at line 4, column 1\n"
      "  |\n"
      "4 | [cluster]\n"
      "  | ^^^^^^^^^\n"
      "missing field `uuid`");
  // The root has no position of its own.
  EXPECT_EQ(error_of([] { parse_cluster_cfg("x = 1\n"); }), "missing field `local_node`");
}

// Three documents cover the table form with its aliases, the array form, and the least a file may
// hold.
TEST(ClusterCfgFile, ReadsEveryFormOfTheRecords) {
  // The first four keys stand before any header because they must belong to the root. node8, Node0
  // and node_0 hold values that no node record could be read from, so the parse succeeds only if
  // these names are not taken for nodes.
  const std::string doc = R"(
unknown = { deep = [1, { x = 1979-05-27T00:00:00Z }] }
node8 = "ignored"
Node0 = 1
node_0 = 1
[local_node]
index = 2
[localmanagementpages]
urls = []
[cluster]
uuid = "c"
log_max_upload_size = 18446744073709551615
shared_storage = { type = { nfs = {} }, server = "srv:/x", options_names = ["ro"] }
cluster_notes.site_id = "s1"
[node0]
uuid = "n0"
frontend = ["10.0.0.1"]
backend = ["10.1.0.1", "fd00::1"]
placement_tag_mask = 18446744073709551615
[node1]
node_uuid = "n1"
frontend_ips = []
backend_ips = []
is_storage_server = true
placement_tag_names = []
node_state = 1
[node7]
node_uuid = "n7"
frontend_ips = ["a"]
backend_ips = ["b"]
[blockserver]
port = 0
)";
  IClusterCfgFile f = parse_cluster_cfg(doc);
  EXPECT_EQ(f.local_node.index, 2);
  // ASSERT rather than EXPECT, since the next line dereferences the optional. An empty urls list
  // still makes the table present, unlike a file without the table.
  ASSERT_TRUE(f.localmanagementpages);
  EXPECT_TRUE(f.localmanagementpages->urls.empty());
  EXPECT_EQ(f.cluster.uuid, "c");
  // The largest u64 must survive reading; it lies beyond the signed 64-bit range in which TOML
  // integers are usually held.
  EXPECT_EQ(f.cluster.log_max_upload_size, UINT64_MAX);
  // The type written as the table `{ nfs = {} }` must select the same kind as the string "nfs"
  // would. `options` was left out and stays nullopt, while options_names was given.
  EXPECT_EQ(f.cluster.shared_storage,
            (ISharedStorageFile{ISharedStorageType::Nfs, "srv:/x", std::nullopt,
                                std::vector<std::string>{"ro"}}));
  // The dotted key cluster_notes.site_id alone is enough to create the notes record; the fields it
  // does not name stay empty.
  ASSERT_TRUE(f.cluster.cluster_notes);
  EXPECT_EQ(f.cluster.cluster_notes->site_id, "s1");
  EXPECT_FALSE(f.cluster.cluster_notes->access_policy);
  EXPECT_FALSE(f.cluster.images_on_shared);
  EXPECT_FALSE(f.cluster.cluster_ip);
  // [node0] uses the short key names uuid, frontend and backend, [node1] the long ones, and both
  // land in the same fields. The absent flag and state read as false and 0, whereas an absent tag
  // mask or tag list stays nullopt.
  EXPECT_EQ(
      f.nodes[0],
      (INodeFile{"n0", {"10.0.0.1"}, {"10.1.0.1", "fd00::1"}, false, UINT64_MAX, std::nullopt, 0}));
  // An empty placement_tag_names list is kept as an empty list, distinct from the nullopt that
  // node0 has for the same field.
  EXPECT_EQ(f.nodes[1],
            (INodeFile{"n1", {}, {}, true, std::nullopt, std::vector<std::string>{}, 1}));
  // The number in the table name picks the slot, not the order of appearance: node7 goes to
  // nodes[7] although it is the third node in the text, and the gap stays empty.
  EXPECT_FALSE(f.nodes[2]);
  EXPECT_EQ(f.nodes[7]->node_uuid, "n7");
  // Port 0 is accepted here and kept as a value that was given, not mistaken for an absent port.
  EXPECT_EQ(f.blockserver,
            (IBlockserverFile{std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt}));

  // The array form fills fields in order; only the node's last four may be left out.
  IClusterCfgFile a = parse_cluster_cfg(
      "local_node = [3]\ncluster = [\"c\", \"10.0.0.9\", 1, \"/l\", {}, [\"quarlofs\", \"s\", 2, "
      "[]], true]\n"
      "node0 = [\"n\", [\"f\"], [\"b\"]]\n");
  EXPECT_EQ(a.local_node.index, 3);
  EXPECT_EQ(a.cluster.cluster_ip, "10.0.0.9");
  // The fifth element of the cluster array is `{}`, which yields a notes record with no field set
  // rather than no record. The sixth is itself an array and fills the shared storage record by
  // position.
  EXPECT_EQ(a.cluster.cluster_notes, IClusterNotesFile{});
  EXPECT_EQ(a.cluster.shared_storage->type, ISharedStorageType::Quarlofs);
  EXPECT_EQ(a.cluster.images_on_shared, true);
  EXPECT_EQ(a.nodes[0], (INodeFile{"n", {"f"}, {"b"}, false, std::nullopt, std::nullopt, 0}));

  // A minimal file: everything optional is absent.
  IClusterCfgFile m = parse_cluster_cfg(kHead);
  // Built apart from the expected value so that the remaining cluster fields keep their defaults;
  // the comparison below then covers the whole record, including fields that no line here names.
  IClusterFile uuid_only;
  uuid_only.uuid = "u";
  EXPECT_EQ(m, (IClusterCfgFile{ILocalNodeFile{0}, std::nullopt, uuid_only, {}, std::nullopt}));
}

// parse_cluster_uuid must give the uuid even where other values in the file have the wrong type,
// but the text still has to be well-formed TOML.
TEST(ClusterCfgFile, ClusterUuidReaderIgnoresTheRest) {
  EXPECT_EQ(
      parse_cluster_uuid("[cluster]\nuuid = \"C\"\nimages_on_shared = \"x\"\n[node0]\nbad = 1"),
      "C");
  // The contrast to the first check: the full reader refuses the same images_on_shared value.
  EXPECT_THAT(
      error_of([] { parse_cluster_cfg("[cluster]\nuuid = \"C\"\nimages_on_shared = \"x\"\n"); }),
      ::testing::EndsWith("expected a boolean"));
  EXPECT_EQ(error_of([] { parse_cluster_uuid("[local_node]\nindex = 0\n"); }),
            "missing field `cluster`");
  EXPECT_EQ(last_line(error_of([] { parse_cluster_uuid("[cluster]\nid = 1\n"); })),
            "missing field `uuid`");
  // The array form works here too, with the uuid as the first element, so the complaint is about
  // the type of that element.
  EXPECT_EQ(last_line(error_of([] { parse_cluster_uuid("cluster = [1]"); })),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(last_line(error_of([] { parse_cluster_uuid("cluster = []"); })),
            "invalid length 0, expected struct IClusterUuid with 1 element");
  // The broken header comes after a good uuid, yet the read fails: a syntax error further down is
  // not passed over.
  EXPECT_EQ(last_line(error_of([] { parse_cluster_uuid("[cluster]\nuuid = \"C\"\n[x\n"); })),
            "expected `]`");
}

// Both readers follow the conventions of the cluster reader: unknown keys are skipped, an array
// may stand for the table, and a missing root table is reported without a position.
TEST(HubAndNodeCfgFiles, ReadTheirOneKey) {
  EXPECT_EQ(parse_hub_cfg("[hub]\nurl = \"https://h/\"\nother = 1\n[more]\nx = 1").hub.url,
            "https://h/");
  EXPECT_EQ(parse_hub_cfg("hub = [\"https://h\"]").hub.url, "https://h");
  EXPECT_EQ(last_line(error_of([] { parse_hub_cfg("hub = []"); })),
            "invalid length 0, expected struct IHubCfg with 1 element");
  EXPECT_EQ(last_line(error_of([] { parse_hub_cfg("[hub]\nurl = 5"); })),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(last_line(error_of([] { parse_hub_cfg("[hub]\n"); })), "missing field `url`");
  EXPECT_EQ(error_of([] { parse_hub_cfg(""); }), "missing field `hub`");
  EXPECT_EQ(last_line(error_of([] { parse_hub_cfg("hub = 1"); })),
            "invalid type: integer `1`, expected struct IHubCfg");
  EXPECT_EQ(parse_node_cfg("[node]\nuuid = \"x\"").node.uuid, "x");
  EXPECT_EQ(last_line(error_of([] { parse_node_cfg("node = \"x\""); })),
            "invalid type: string \"x\", expected struct INodeCfg");
  // `[nodes]` is an unknown table, not a near match, so node counts as missing.
  EXPECT_EQ(error_of([] { parse_node_cfg("[nodes]"); }), "missing field `node`");
  // What the refresh writes reads back as the same URL.
  EXPECT_EQ(parse_hub_cfg(hub_cfg_text("https://hub.example/a\"b/")).hub.url,
            "https://hub.example/a\"b/");
}

TEST(ClusterCfgWriter, HubReplyWrittenAndReadBackGivesTheSameRecords) {
  // The reply holds what is hard to carry over into TOML: quotes, a newline, the largest u64, and
  // nested values under `extra` and `unrelated` that no record has a field for. node0 uses the
  // long key names and node1 the short ones.
  auto cfg = nlohmann::json::parse(R"({
    "local_node": {"index": 1},
    "localmanagementpages": {"urls": ["https://lmp/a", "https://lmp/b"]},
    "cluster": {
      "uuid": "6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b",
      "cluster_ip": "10.0.0.100",
      "log_max_upload_size": 18446744073709551615,
      "log_dir": "/var/log/x y",
      "images_on_shared": true,
      "cluster_notes": {"site_id": "S \"1\"", "additional_notes": "line1\nline2"},
      "shared_storage": {"type": "nfs", "server": "nfs:/export", "options": 18446744073709551615,
                         "options_names": ["a", "b"], "extra": {"nested": [1.5, {"k": false}]}}
    },
    "node0": {"node_uuid": "a1b2c3d4-0000-4000-8000-000000000000", "frontend_ips": ["10.0.0.1"],
              "backend_ips": ["10.1.0.1", "fd00::1"], "is_storage_server": true,
              "placement_tag_mask": 18446744073709551615, "placement_tag_names": ["gpu"], "node_state": 1},
    "node1": {"uuid": "a1b2c3d4-0000-4000-8000-000000000001", "frontend": ["10.0.0.2"], "backend": ["10.1.0.2"]},
    "blockserver": {"network": "frontend", "port": 65535, "engine": "rocksdb", "path": "/d", "meta_path": "/m"},
    "unrelated": {"version": 3}
  })");
  std::string text = cluster_cfg_text_from_json(cfg);
  // Declared outside the macro because the assignment happens inside its block and f is compared
  // afterwards.
  IClusterCfgFile f;
  ASSERT_NO_THROW(f = parse_cluster_cfg(text)) << text;
  IClusterCfgFile expected;
  expected.local_node.index = 1;
  expected.localmanagementpages = ILocalManagementPages{{"https://lmp/a", "https://lmp/b"}};
  // The braces fill fields by position, so a reordered record breaks this. In the notes record
  // additional_notes is second and site_id fifth.
  expected.cluster =
      IClusterFile{"6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b",
                   "10.0.0.100",
                   UINT64_MAX,
                   "/var/log/x y",
                   IClusterNotesFile{std::nullopt, "line1\nline2", std::nullopt, std::nullopt,
                                     "S \"1\"", std::nullopt},
                   ISharedStorageFile{ISharedStorageType::Nfs, "nfs:/export", UINT64_MAX,
                                      std::vector<std::string>{"a", "b"}},
                   true};
  expected.nodes[0] = INodeFile{"a1b2c3d4-0000-4000-8000-000000000000",
                                {"10.0.0.1"},
                                {"10.1.0.1", "fd00::1"},
                                true,
                                UINT64_MAX,
                                std::vector<std::string>{"gpu"},
                                1};
  // The reply gives node1 three keys; the last four values are the defaults the reader supplies.
  expected.nodes[1] = INodeFile{"a1b2c3d4-0000-4000-8000-000000000001",
                                {"10.0.0.2"},
                                {"10.1.0.2"},
                                false,
                                std::nullopt,
                                std::nullopt,
                                0};
  expected.blockserver = IBlockserverFile{"frontend", 65535, "rocksdb", "/d", "/m"};
  EXPECT_EQ(f, expected) << text;
  // The narrow uuid reader must agree with the full one on the written text.
  EXPECT_EQ(parse_cluster_uuid(text), "6f1c2b7e-3d4a-4e5f-8a9b-0c1d2e3f4a5b");

  // The root must be an object: an array and a null are both refused.
  EXPECT_THROW(cluster_cfg_text_from_json(nlohmann::json::array()), vavizeduzi::Error);
  EXPECT_THROW(cluster_cfg_text_from_json(nullptr), vavizeduzi::Error);
  // The braces build {"cluster": {"uuid": null}}. TOML has no null, so the writer throws instead
  // of producing text for it.
  EXPECT_THROW(cluster_cfg_text_from_json({{"cluster", {{"uuid", nullptr}}}}), vavizeduzi::Error);
}

}  // namespace
}  // namespace quarloshared
