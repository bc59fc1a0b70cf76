// The test block server's answer to each wire request, from its store.

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quarlofs/wire_message_codec.hpp"
#include "test_block_server_impl.hpp"

namespace testkit::block_store {

// Answers wire requests from the store. handle() takes the store's lock, run() picks the answer()
// overload for the request's type, and commit() then writes the ops the answer logged as one
// journal frame before the reply goes back. Sync leaves this path early and waits for the disk
// without the lock. Answers change the store through helpers such as put_field, set_link and
// add_child, which log the change for replay; a change made to the maps without a logged op would
// be gone after a restart. handle_encoded() writes field version replies straight into the
// caller's buffer and passes other requests to handle().
WireReply Store::answer(const req::Hello& q, bool& changed) {
  changed = false;
  // Refuses only when both sides give a uuid and the two differ; an empty one on either side
  // matches whatever the other has.
  if (!q.uuid.empty() && !opts.uuid.empty() && q.uuid != opts.uuid)
    return rep::PermanentError{"uuid mismatch: this server is " + opts.uuid};
  return rep::HelloOk{"test block server uuid=" + opts.uuid};
}

WireReply Store::answer(const req::Quit& q, bool& changed) {
  changed = false;
  return rep::SyncOk{};  // never sent: Quit gets no reply
}

WireReply Store::answer(const req::SpaceFree& q, bool& changed) {
  changed = false;
  struct statvfs st {};
  if (::statvfs(opts.path.c_str(), &st) != 0)
    return rep::RetryableError{"statvfs failed: " + std::string(std::strerror(errno))};
  // Both counts are in units of f_frsize: 1000 available units of 4096 bytes give 4096000. They
  // are widened before the product so that it is computed in 64 bits.
  return rep::SpaceFreeOk{uint64_t(st.f_bavail) * st.f_frsize, uint64_t(st.f_blocks) * st.f_frsize};
}

WireReply Store::answer(const req::MkInode& q, bool& changed) {
  store_inode(q.inode);
  // An inode that is its own parent, as the root is, must not be listed among its own children.
  if (q.inode.inode_id != q.inode.parent_inode_id)
    add_child(q.inode.parent_inode_id, q.inode.inode_id);
  return rep::MkInodeOk{};
}

WireReply Store::answer(const req::ReadInode& q, bool& changed) {
  changed = false;
  rep::ReadInodeOk out;
  for (uint64_t id : q.inode_ids) {
    // The reply holds one slot per id asked for, in the same order, so an unknown id leaves an
    // empty slot rather than shifting the later ones.
    if (inodes.count(id))
      out.inodes.emplace_back(assemble(id));
    else
      out.inodes.emplace_back(std::nullopt);
  }
  return out;
}

WireReply Store::answer(const req::ReadDir& q, bool& changed) {
  changed = false;
  rep::ReadDirOk out;
  for (uint64_t c : children(q.inode_id)) {
    // A list can hold an id that has no inode: DeleteInode, for one, does not edit the parent's
    // list.
    if (!inodes.count(c)) continue;
    uint8_t type = static_cast<uint8_t>(field_u64(c, "inode_type", 1));
    // An inode is listed once per name it has here. With file 7 named "a" in directory 2 and a
    // link "b" to it there too, reading 2 gives two entries for 7. Its own name counts only in the
    // directory its parent field names.
    if (field_u64(c, "parent", 8) == q.inode_id) out.entries.push_back({c, name_of(c), type});
    for (const auto& [k, t] : links)
      if (k.first == q.inode_id && t == c) out.entries.push_back({c, k.second, type});
  }
  return out;
}

WireReply Store::answer(const req::Lookup& q, bool& changed) {
  changed = false;
  auto c = find_child(q.parent_inode_id, q.name);
  if (!c) return rep::LookupOk{};
  return rep::LookupOk{assemble(c->id)};
}

WireReply Store::answer(const req::WriteBlock& q, bool& changed) {
  bool prune = false;
  for (const BlockData& b : q.blocks) {
    BlockData copy = b;
    // Stops at zero instead of wrapping: with an age of 30, an mtime of 100 becomes 70 and one of
    // 20 becomes 0.
    copy.mtime = copy.mtime > age_secs ? copy.mtime - age_secs : 0;
    if (diverged_blocks && copy.data) {
      (*copy.data)[0] ^= 0xFF;
      // Summed again after the flip, so the copy still agrees with its own sum and stands as a
      // different write, not as a damaged one.
      copy.sum = block_sum(*copy.data);
    }
    put_block(std::move(copy));
    // Reads the key from `b` because `copy` has been moved from. One block with a second copy is
    // enough to ask for a prune.
    prune = prune || blocks[{b.inode_id, b.block_id}].size() > 1;
  }
  return rep::WriteBlockOk{prune};
}

WireReply Store::answer(const req::ReadBlock& q, bool& changed) {
  changed = false;
  rep::ReadBlockOk out;
  uint64_t size = field_u64(q.inode_id, "file_size", 8);
  for (uint64_t k = 0; k < q.block_count; ++k) {
    uint64_t id = q.start_block + k;
    auto it = blocks.find({q.inode_id, id});
    std::vector<BlockData> copies;
    if (it != blocks.end()) {
      copies = it->second;
    } else if (!unwritten_without_copy && id * BLOCK_SIZE < size) {
      // A hole below the end of the file reads as zeros.
      BlockData z;
      z.inode_id = q.inode_id;
      z.block_id = id;
      z.copy = 0;
      z.data.emplace();
      z.sum = block_sum(*z.data);
      copies.push_back(std::move(z));
    }
    out.prune_requested = out.prune_requested || copies.size() > 1;
    out.copies.push_back(std::move(copies));
  }
  return out;
}

WireReply Store::answer(const req::PruneBlock& q, bool& changed) {
  // Logged only when copies were really dropped; replay runs the same keep_block on the same list
  // and drops the same ones.
  if (q.keep_sum && keep_block({q.inode_id, q.block_id}, *q.keep_sum))
    log_op<BlockKeep>(q.inode_id, q.block_id, *q.keep_sum);
  return rep::PruneBlockOk{};
}

// put_field_versions() encodes this same reply without building it, so a change to its contents
// has to be made in both.
WireReply Store::answer(const req::InodeFieldVersions& q, bool& changed) {
  changed = false;
  rep::InodeFieldVersionsOk out;
  auto it = inodes.find(q.inode_id);
  if (it == inodes.end()) return out;
  for (const auto& [name, f] : it->second) {
    if (q.field && *q.field != name) continue;
    InodeFieldState s;
    s.versions = f.versions;
    s.latest_version = f.latest_version;
    s.stored_version_count = f.versions.size();
    s.mtime = f.mtime;
    out.fields.emplace(name, std::move(s));
  }
  return out;
}

WireReply Store::answer(const req::UpdateInode& q, bool& changed) {
  uint64_t id = q.inode_id;
  if (q.name) put_field(id, "name", {q.name->begin(), q.name->end()});
  if (q.permissions) put_field(id, "perms", be(*q.permissions, 2));
  // Owner and group share one 8-byte field, owner first, so setting one must carry the other over.
  // Owner 1000 over a stored group of 50 gives 00 00 03 E8 00 00 00 32. Both numbers are read out
  // before put_field, which may move the bytes `cur` points to.
  if (q.owner || q.group) {
    const auto* cur = newest(id, "owner");
    uint64_t owner = q.owner ? *q.owner : (cur ? from_be(*cur, 0, 4) : 0);
    uint64_t group = q.group ? *q.group : (cur ? from_be(*cur, 4, 4) : 0);
    auto v = be(owner, 4);
    auto g = be(group, 4);
    v.insert(v.end(), g.begin(), g.end());
    put_field(id, "owner", v);
  }
  if (q.file_size) put_field(id, "file_size", be(*q.file_size, 8));
  if (q.parent_inode_id) put_field(id, "parent", be(*q.parent_inode_id, 8));
  if (q.nlink) put_field(id, "nlink", be(*q.nlink, 4));
  if (q.atime) put_field(id, "atime", be(*q.atime, 8));
  if (q.mtime) put_field(id, "mtime", be(*q.mtime, 8));
  return rep::UpdateInodeOk{};
}

WireReply Store::answer(const req::PruneInodeVersions& q, bool& changed) {
  auto it = inodes.find(q.inode_id);
  if (it == inodes.end() || !q.field) return rep::PruneInodeVersionsOk{};
  auto f = it->second.find(*q.field);
  // The size check keeps a trim that would drop nothing out of the journal.
  if (f != it->second.end() && f->second.versions.size() > 1) trim_field(q.inode_id, *q.field);
  return rep::PruneInodeVersionsOk{};
}

WireReply Store::answer(const req::HealEntries& q, bool& changed) {
  set_children(q.inode_id, q.entries);
  // Read after set_children, so the reply carries the version this heal has just stored.
  return rep::HealEntriesOk{inodes[q.inode_id]["entries"].latest_version};
}

WireReply Store::answer(const req::PruneEntries& q, bool& changed) {
  auto it = inodes.find(q.inode_id);
  if (it == inodes.end()) return rep::PruneEntriesOk{false, 0};
  auto f = it->second.find("entries");
  // Prunes only if the list is still at the version the caller saw; a newer one means it changed
  // in between, and the reply says nothing was done.
  if (f == it->second.end() || f->second.latest_version != q.expected_latest_version)
    return rep::PruneEntriesOk{false, 0};
  // The newest version stays: three stored versions give a count of 2.
  uint64_t deleted = f->second.versions.size() > 1 ? f->second.versions.size() - 1 : 0;
  if (deleted) trim_field(q.inode_id, "entries");
  return rep::PruneEntriesOk{true, deleted};
}

// Say file 7 has its own name "a" in directory 2 and a link "b" in directory 3. Unlinking "a"
// removes the link record and makes "b" in 3 its own name, directory 2 drops 7, and nlink goes
// from 2 to 1. Unlinking "b" instead just drops the link, and 7 leaves directory 3.
WireReply Store::answer(const req::Unlink& q, bool& changed) {
  auto c = find_child(q.parent, q.name);
  if (!c) return rep::PermanentError{"no entry '" + q.name + "' in " + std::to_string(q.parent)};
  uint64_t id = c->id;
  bool own_name_left = c->link;
  if (own_name_left) {
    set_link(q.parent, q.name, std::nullopt);
  } else if (auto other = link_to(id)) {
    // The file's own name goes: one of its other names takes its place.
    set_link(other->first, other->second, std::nullopt);
    put_field(id, "parent", be(other->first, 8));
    put_field(id, "name", {other->second.begin(), other->second.end()});
    own_name_left = true;
  }
  // The directory keeps the child while another of its names refers to it.
  bool other_name = own_name_left && field_u64(id, "parent", 8) == q.parent;
  if (!other_name && !link_to(id, q.parent)) remove_child(q.parent, id);
  uint64_t nlink = field_u64(id, "nlink", 4);
  // Held at zero, since a missing nlink field reads as 0. With defer_cleanup the inode stays at
  // nlink 0 until a DeleteInode.
  nlink = nlink > 0 ? nlink - 1 : 0;
  if (nlink == 0 && !q.defer_cleanup)
    delete_inode(id);
  else
    put_field(id, "nlink", be(nlink, 4));
  return rep::UnlinkOk{};
}

WireReply Store::answer(const req::DeleteInode& q, bool& changed) {
  delete_inode(q.inode_id);
  return rep::DeleteInodeOk{};
}

WireReply Store::answer(const req::Rmdir& q, bool& changed) {
  auto c = find_child(q.parent, q.name);
  if (!c) return rep::PermanentError{"no entry '" + q.name + "' in " + std::to_string(q.parent)};
  const uint64_t id = c->id;
  // The checks come before the first change, so a refused Rmdir leaves the store as it was.
  if (field_u64(id, "inode_type", 1) != INODE_TYPE_DIRECTORY)
    return rep::PermanentError{"not a directory: " + q.name};
  if (!children(id).empty()) return rep::PermanentError{"Directory not empty"};
  remove_child(q.parent, id);
  delete_inode(id);
  return rep::RmdirOk{};
}

WireReply Store::answer(const req::MoveInode& q, bool& changed) {
  auto l = links.find({q.old_parent_id, q.old_name});
  if (l != links.end() && l->second == q.inode_id) {
    // One of a file's other names moves; its own name stays where it is.
    set_link(q.old_parent_id, q.old_name, std::nullopt);
    set_link(q.new_parent_id, q.new_name, q.inode_id);
    add_child(q.new_parent_id, q.inode_id);
    // Checked after the new link is in place: a rename within one directory finds that link and
    // keeps the child listed.
    if (field_u64(q.inode_id, "parent", 8) != q.old_parent_id &&
        !link_to(q.inode_id, q.old_parent_id))
      remove_child(q.old_parent_id, q.inode_id);
    return rep::MoveInodeOk{};
  }
  if (q.old_parent_id != q.new_parent_id) {
    put_field(q.inode_id, "parent", be(q.new_parent_id, 8));
    // The old directory keeps the child if a link there still refers to it.
    if (!link_to(q.inode_id, q.old_parent_id)) remove_child(q.old_parent_id, q.inode_id);
    add_child(q.new_parent_id, q.inode_id);
  }
  put_field(q.inode_id, "name", {q.new_name.begin(), q.new_name.end()});
  return rep::MoveInodeOk{};
}

WireReply Store::answer(const req::HardLink& q, bool& changed) {
  if (!inodes.count(q.target_inode_id))
    return rep::PermanentError{"no inode " + std::to_string(q.target_inode_id)};
  set_link(q.parent_inode_id, q.name, q.target_inode_id);
  // Does nothing when the directory already lists the inode, as with a second name beside the
  // first.
  add_child(q.parent_inode_id, q.target_inode_id);
  put_field(q.target_inode_id, "nlink", be(field_u64(q.target_inode_id, "nlink", 4) + 1, 4));
  return rep::HardLinkOk{};
}

WireReply Store::answer(const req::Sync& q, bool& changed) {
  changed = false;  // answered by handle() outside the store's lock
  return rep::SyncOk{};
}

WireReply Store::run(const WireRequest& request, bool& changed) {
  // Assumed to be a change unless the answer says otherwise; the read-only ones clear it.
  changed = true;
  return std::visit([&](const auto& q) -> WireReply { return answer(q, changed); }, request);
}

// The InodeFieldVersionsOk reply to `q` as WireReply encodes it, written
// from the store itself.
template <class Out>
void Store::put_field_versions(Out& o, const req::InodeFieldVersions& q) const {
  // The variant index comes first, then a map: its entry count and the entries. The order must
  // match the codec's for InodeFieldVersionsOk, or clients misread the reply.
  o.varint(index_in<rep::InodeFieldVersionsOk, WireReply>::value);
  auto it = inodes.find(q.inode_id);
  if (it == inodes.end()) return o.varint(0);
  // The count must equal the entries the loop writes: 0 or 1 when a field is asked for, else the
  // number of fields.
  o.varint(q.field ? it->second.count(*q.field) : it->second.size());
  for (const auto& [name, f] : it->second) {
    if (q.field && *q.field != name) continue;
    codec::put(o, name);
    codec::put(o, f.versions);
    codec::put(o, std::optional<uint64_t>(f.latest_version));
    codec::put(o, uint64_t{f.versions.size()});
    codec::put(o, std::optional<uint64_t>(f.mtime));
  }
}

}  // namespace testkit::block_store

namespace testkit {

using namespace quarlofs;

// Block data is dropped from a copy, so the request itself stays whole for handling.
std::string trace_line(const WireRequest& r) {
  if (const auto* w = std::get_if<req::WriteBlock>(&r)) {
    req::WriteBlock stripped;
    stripped.write_flag = w->write_flag;
    for (const BlockData& b : w->blocks) {
      BlockData s = b;
      s.data.reset();
      stripped.blocks.push_back(std::move(s));
    }
    return debug_string(WireRequest(std::move(stripped)));
  }
  return debug_string(r);
}

std::span<const uint8_t> TestBlockServer::handle_encoded(const WireRequest& r,
                                                         std::vector<uint8_t>& buffer) {
  if (const auto* q = std::get_if<req::InodeFieldVersions>(&r)) {
    // Both passes, the sizing and the writing, run under one lock: a version added between them
    // would overrun the size just measured.
    std::lock_guard lk(impl_->mu);
    codec::Sizer sz;
    impl_->put_field_versions(sz, *q);
    // The buffer only grows here and may be longer than the reply, so the returned span gives the
    // real length. It points into `buffer` and lasts until that is changed.
    if (buffer.size() < sz.size()) buffer.resize(sz.size());
    codec::Writer w(buffer.data());
    impl_->put_field_versions(w, *q);
    return {buffer.data(), sz.size()};
  }
  WireReply reply = handle(r);
  std::size_t n = codec::encode_into(reply, buffer);
  return {buffer.data(), n};
}

WireReply TestBlockServer::handle(const WireRequest& r) {
  bool changed = false;
  WireReply reply;
  try {
    // Sync must not hold `mu` while it waits for the disk, or writes on other connections would
    // stall.
    if (std::holds_alternative<req::Sync>(r)) {
      impl_->sync();
      return rep::SyncOk{};
    }
    std::lock_guard lk(impl_->mu);
    reply = impl_->run(r, changed);
    // One frame per request, so the several ops of an Unlink are replayed together or not at all.
    // It is written before the reply but reaches the disk for certain only with a Sync.
    impl_->commit();
  } catch (const std::exception& e) {
    // A change that cannot be stored must not be answered: end like a crash.
    std::fprintf(stderr, "test block server: %s\n", e.what());
    std::abort();
  }
  return reply;
}

}  // namespace testkit
