// The records of cluster.cfg read from TOML: required, optional and defaulted keys
// per table.

#include "quarloshared/cluster_cfg_file.hpp"

#include <fmt/format.h>

#include "quarloshared/toml_record.hpp"
#include "vavizeduzi/text_forms.hpp"

namespace quarloshared {

using toml::Field;
using toml::Value;

namespace {

// Field kinds: required in both forms; optional (absent in a table, required
// in an array); defaulted (may be left out of either form).
Field required(std::string_view key, std::function<void(const Value&)> read,
               std::string_view alias = {}) {
  // The two flags say, in order, that a table must hold the key and that either form may leave it
  // out: required is true/false, optional false/false, defaulted false/true. Keep that order when
  // adding a kind; both are plain bools, so a swap still compiles.
  return Field{key, alias, true, false, std::move(read)};
}
Field optional(std::string_view key, std::function<void(const Value&)> read) {
  return Field{key, {}, false, false, std::move(read)};
}
Field defaulted(std::string_view key, std::function<void(const Value&)> read) {
  return Field{key, {}, false, true, std::move(read)};
}

// Accepts two spellings of one choice: a string, `type = "nfs"`, or a table with that single key
// and an empty value, `type = { nfs = {} }`. Both give ISharedStorageType::Nfs. Anything else ends
// in toml::fail at the value that broke the rule.
ISharedStorageType read_storage_type(const Value& v) {
  // Shared by the string and table spellings so that both know the same names. The lambda has no
  // return after toml::fail, and the switch below has no breaks after its failing cases, so the
  // code relies on toml::fail not returning.
  auto variant = [&](const std::string& name, const Value& at) {
    if (name == "quarlofs") return ISharedStorageType::Quarlofs;
    if (name == "nfs") return ISharedStorageType::Nfs;
    toml::fail(at, fmt::format("unknown variant `{}`, expected `quarlofs` or `nfs`", name));
  };
  if (v.kind == toml::Kind::String) return variant(v.text, v);
  if (v.kind == toml::Kind::DateTime) {
    // A date-time stands for a table whose single key is its own.
    toml::fail(v, "unknown variant `$__quarlo_datetime`, expected `quarlofs` or `nfs`");
  }
  if (v.kind != toml::Kind::Table) toml::fail(v, "wanted string or table");
  // The empty table must be ruled out before begin() is dereferenced below; together with the next
  // check this leaves exactly one entry.
  if (v.table.empty()) toml::fail(v, "wanted exactly 1 element, found 0 elements");
  if (v.table.size() > 1) toml::fail(v, "wanted exactly 1 element, more than 1 element");
  const auto& [name, inner] = *v.table.begin();
  // The name is judged before its value, so `{ foo = 3 }` is reported as an unknown variant and
  // not as a wrong value type.
  auto kind = variant(name, v);
  // A variant carries no data of its own, so its value may only be an empty table or an empty
  // array; `{ nfs = { a = 1 } }` fails here although the name is known.
  switch (inner.kind) {
    case toml::Kind::Table:
      if (!inner.table.empty()) toml::fail(inner, "expected empty table");
      break;
    case toml::Kind::Array:
      if (!inner.array.empty()) toml::fail(inner, "expected empty array");
      break;
    case toml::Kind::String:
      toml::fail(inner, "expected table, found string");
    case toml::Kind::Integer:
      toml::fail(inner, "expected table, found integer");
    case toml::Kind::Float:
      toml::fail(inner, "expected table, found float");
    case toml::Kind::Boolean:
      toml::fail(inner, "expected table, found boolean");
    case toml::Kind::DateTime:
      toml::fail(inner, "expected table, found datetime");
  }
  return kind;
}

// Builds the read function of a key that lands in a std::optional. The slot is assigned only when
// the function runs, so a key that is left out keeps the slot's earlier state, and a read that
// throws leaves it untouched.
template <typename T, typename F>
std::function<void(const Value&)> into(std::optional<T>& slot, F read) {
  // The slot is held by reference and the reader by value: the record being filled must outlive
  // the field list, while the reader passed in need not.
  return [&slot, read](const Value& v) { slot = read(v); };
}

// Every key is optional, so an empty table is a valid notes section and leaves all six slots as
// they were.
void read_notes(const Value& v, IClusterNotesFile& n) {
  toml::read_record(v, "IClusterNotesFile",
                    {optional("access_policy", into(n.access_policy, toml::read_string)),
                     optional("additional_notes", into(n.additional_notes, toml::read_string)),
                     optional("cluster_address", into(n.cluster_address, toml::read_string)),
                     optional("site_contact", into(n.site_contact, toml::read_string)),
                     optional("site_id", into(n.site_id, toml::read_string)),
                     optional("site_phone_number", into(n.site_phone_number, toml::read_string))});
}

// Only `type` is demanded. Whether a server or options suit the chosen storage type is not
// compared here, so a caller that needs such a rule has to apply it to the finished record.
void read_shared_storage(const Value& v, ISharedStorageFile& s) {
  toml::read_record(v, "ISharedStorageFile",
                    {required("type", [&](const Value& t) { s.type = read_storage_type(t); }),
                     optional("server", into(s.server, toml::read_string)),
                     optional("options", into(s.options, toml::read_u64)),
                     optional("options_names", into(s.options_names, toml::read_strings))});
}

// Fills the caller's record in place. The uuid is a plain member and gets a lambda of its own,
// since `into` takes only std::optional slots.
void read_cluster(const Value& v, IClusterFile& c) {
  toml::read_record(v, "IClusterFile",
                    {required("uuid", [&](const Value& u) { c.uuid = toml::read_string(u); }),
                     optional("cluster_ip", into(c.cluster_ip, toml::read_string)),
                     optional("log_max_upload_size", into(c.log_max_upload_size, toml::read_u64)),
                     optional("log_dir", into(c.log_dir, toml::read_string)),
                     optional("cluster_notes",
                              [&](const Value& n) {
                                // The nested record is read into a local and moved over once it is
                                // complete, so c.cluster_notes is set only after every key was
                                // read. A section that is present but empty still sets it, which
                                // tells it apart from a missing section.
                                IClusterNotesFile notes;
                                read_notes(n, notes);
                                c.cluster_notes = std::move(notes);
                              }),
                     optional("shared_storage",
                              [&](const Value& s) {
                                // Same pattern as the notes, but `type` is required within:
                                // leaving out the whole shared_storage table is fine, while a
                                // table with just a server is not.
                                ISharedStorageFile storage;
                                read_shared_storage(s, storage);
                                c.shared_storage = std::move(storage);
                              }),
                     optional("images_on_shared", into(c.images_on_shared, toml::read_bool))});
}

// The three required keys each carry an alias, `uuid`, `frontend` and `backend`. This step looks
// at types only: `frontend_ips = []` is read without complaint and is refused later by
// parse_node_section, which also checks the uuid and address texts.
void read_node(const Value& v, INodeFile& n) {
  toml::read_record(
      v, "INodeFile",
      {required(
           "node_uuid", [&](const Value& u) { n.node_uuid = toml::read_string(u); }, "uuid"),
       required(
           "frontend_ips", [&](const Value& a) { n.frontend_ips = toml::read_strings(a); },
           "frontend"),
       required(
           "backend_ips", [&](const Value& a) { n.backend_ips = toml::read_strings(a); },
           "backend"),
       defaulted("is_storage_server",
                 [&](const Value& b) { n.is_storage_server = toml::read_bool(b); }),
       defaulted("placement_tag_mask", into(n.placement_tag_mask, toml::read_u64)),
       defaulted("placement_tag_names", into(n.placement_tag_names, toml::read_strings)),
       defaulted("node_state", [&](const Value& s) { n.node_state = toml::read_u8(s); })});
}

// With every key optional, nothing is filled in for an absent one; the empty slot is handed on for
// the user of the record to interpret.
void read_blockserver(const Value& v, IBlockserverFile& b) {
  toml::read_record(v, "IBlockserverFile",
                    {optional("network", into(b.network, toml::read_string)),
                     optional("port", into(b.port, toml::read_u16)),
                     optional("engine", into(b.engine, toml::read_string)),
                     optional("path", into(b.path, toml::read_string)),
                     optional("meta_path", into(b.meta_path, toml::read_string))});
}

// The position in this array is the node number. If kMaxNodes grows, add the names too: missing
// initializers become null pointers, and the loop in parse_cluster_cfg turns each entry into a
// string_view.
const char* const kNodeKeys[kMaxNodes] = {"node0", "node1", "node2", "node3",
                                          "node4", "node5", "node6", "node7"};

}  // namespace

// Describes the whole document as a list of fields whose read functions write into `file`, then
// lets toml::read_record run them on the root. The functions refer to `file` and to the lambda's
// locals by reference, so the list must not outlive this call.
IClusterCfgFile parse_cluster_cfg(std::string_view text) {
  IClusterCfgFile file;
  toml::read_document(text, [&](const Value& root) {
    // A vector rather than a braced list as in the other readers, because the node keys are added
    // by a loop.
    std::vector<Field> fields;
    fields.push_back(required("local_node", [&](const Value& v) {
      toml::read_record(
          v, "ILocalNodeFile",
          {required("index", [&](const Value& i) { file.local_node.index = toml::read_u8(i); })});
    }));
    fields.push_back(optional("localmanagementpages", [&](const Value& v) {
      // The section may be missing, but once it is present it must hold `urls`; the local keeps
      // the result unset until that has been read.
      ILocalManagementPages lmp;
      toml::read_record(
          v, "ILocalManagementPages",
          {required("urls", [&](const Value& u) { lmp.urls = toml::read_strings(u); })});
      file.localmanagementpages = std::move(lmp);
    }));
    fields.push_back(required("cluster", [&](const Value& v) { read_cluster(v, file.cluster); }));
    for (size_t i = 0; i < kMaxNodes; ++i) {
      // The index is captured by value because the function runs after the loop has ended, when
      // the loop variable no longer exists. Key node3 thus writes file.nodes[3]; a node that is
      // not listed leaves its slot empty, and parse_node_section skips it.
      fields.push_back(optional(kNodeKeys[i], [&file, i](const Value& v) {
        INodeFile node;
        read_node(v, node);
        file.nodes[i] = std::move(node);
      }));
    }
    fields.push_back(optional("blockserver", [&](const Value& v) {
      IBlockserverFile b;
      read_blockserver(v, b);
      file.blockserver = std::move(b);
    }));
    // Up to here the fields have only been described; the values are read during this call.
    toml::read_record(root, "IClusterCfgFile", fields);
  });
  return file;
}

// Asks for nothing but cluster.uuid, so a text without the local_node table, which
// parse_cluster_cfg requires, can still yield its uuid.
std::string parse_cluster_uuid(std::string_view text) {
  std::string uuid;
  toml::read_document(text, [&](const Value& root) {
    toml::read_record(root, "IClusterUuidCfgFile", {required("cluster", [&](const Value& v) {
                        toml::read_record(v, "IClusterUuid", {required("uuid", [&](const Value& u) {
                                            uuid = toml::read_string(u);
                                          })});
                      })});
  });
  return uuid;
}

// Only converts; the keys that parse_cluster_cfg requires are not checked here.
std::string cluster_cfg_text_from_json(const nlohmann::json& cfg) {
  return toml::json_to_document(cfg);
}

// parse_node_section puts this text into its error for a section without addresses, so a new
// member of INodeFile shows up there only if it is added to this list.
std::string debug_text(const INodeFile& n) {
  using namespace vavizeduzi;
  return debug_struct(
      "INodeFile", {{"node_uuid", debug_str(n.node_uuid)},
                    {"frontend_ips", debug_str_list(n.frontend_ips)},
                    {"backend_ips", debug_str_list(n.backend_ips)},
                    {"is_storage_server", n.is_storage_server ? "true" : "false"},
                    {"placement_tag_mask",
                     debug_opt(n.placement_tag_mask, [](uint64_t m) { return std::to_string(m); })},
                    {"placement_tag_names",
                     debug_opt(n.placement_tag_names, [](auto& v) { return debug_str_list(v); })},
                    {"node_state", std::to_string(n.node_state)}});
}

}  // namespace quarloshared
