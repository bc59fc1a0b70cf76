// The small status records' JSON: note, member order and disk lists.

#include "quarloshared/status_records.hpp"

#include <gtest/gtest.h>

namespace quarloshared {
namespace {

// Checks the exact JSON text of the small status records: the note is written with title before
// content, while the other records have their members sorted by name.
TEST(StatusRecords, NoteIsCompactTitleFirstAndEscaped) {
  EXPECT_EQ((StatusNote{"Site", "a \"q\" \\ b\nc"}.serialize()),
            R"({"title":"Site","content":"a \"q\" \\ b\nc"})");
  EXPECT_EQ((StatusNote{"", ""}.serialize()), R"({"title":"","content":""})");
  EXPECT_EQ((StatusNote{"\u00e9", "\x01"}.serialize()),
            "{\"title\":\"\u00e9\",\"content\":\"\\u0001\"}");
  // Bytes that are not UTF-8 cannot fail the writer.
  EXPECT_EQ((StatusNote{"t", "bad\xff"}.serialize()),
            "{\"title\":\"t\",\"content\":\"bad\xef\xbf\xbd\"}");
}

TEST(StatusRecords, ObjectsWriteMembersSortedByName) {
  EXPECT_EQ((SystemDisk{"/var", 42}.serialize().dump()), R"({"free_percent":42,"mount":"/var"})");
  EXPECT_EQ(SystemMemory{}.serialize().dump(),
            R"({"free_excl_cache":0,"fs_cache":0,"swap_used":0,"total":0,"used":0})");
  // The largest 64-bit value must come out digit for digit, not rounded through a floating-point
  // number.
  EXPECT_EQ(
      (SystemMemory{1, 2, 3, 4, UINT64_MAX}.serialize().dump()),
      R"({"free_excl_cache":4,"fs_cache":3,"swap_used":18446744073709551615,"total":1,"used":2})");
  EXPECT_EQ((SystemNetwork{"", ""}.serialize().dump()), R"({"iface":"","speed":""})");
  EXPECT_EQ((SystemNetwork{"eth0", "1000Mb/s"}.serialize().dump()),
            R"({"iface":"eth0","speed":"1000Mb/s"})");
}

TEST(StatusRecords, DiskListKeepsOrderAndDuplicates) {
  EXPECT_EQ(disk_list_to_json({}).dump(), "[]");
  // An empty mount name and a repeated disk are written like any other entry: the list is neither
  // filtered nor sorted here.
  EXPECT_EQ(
      disk_list_to_json({{"", 0}, {"/b", 7}, {"/b", 7}}).dump(),
      R"([{"free_percent":0,"mount":""},{"free_percent":7,"mount":"/b"},{"free_percent":7,"mount":"/b"}])");
}

}  // namespace
}  // namespace quarloshared
