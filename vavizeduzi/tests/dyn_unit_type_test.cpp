// The dynamic unit kinds: exact lookup by UUID and the description of each kind.

#include "vavizeduzi/dyn_unit_type.hpp"

#include <gtest/gtest.h>

#include "vavizeduzi/error.hpp"

namespace vavizeduzi {
namespace {

// Maps unit kinds to their fixed UUIDs and back. Lookup compares the text exactly and throws an
// Error for anything else, while describe gives the name, letter and UUID of a kind, the UUID both
// as bytes and as text. The tests join the two directions, so a kind whose entries disagree is
// caught.
TEST(DynUnitType, FromUuidIsExact) {
  EXPECT_EQ(DynUnitType::from_uuid("11000011-c19e-4c7a-9dfb-2e0cb7d16001"), DynUnitType::QuarloNS);
  EXPECT_EQ(DynUnitType::from_uuid("22000022-c19e-4c7a-9dfb-2e0cb7d16002"),
            DynUnitType::QuarloKiosk);
  EXPECT_EQ(DynUnitType::from_uuid("33000033-c19e-4c7a-9dfb-2e0cb7d16003"),
            DynUnitType::QuarloDesktop);
  // Each entry differs in one way from an accepted form: upper case, a trailing space, no hyphens,
  // braces, another last digit, and no text at all.
  for (const char* bad :
       {"22000022-C19E-4C7A-9DFB-2E0CB7D16002", "22000022-c19e-4c7a-9dfb-2e0cb7d16002 ",
        "22000022c19e4c7a9dfb2e0cb7d16002", "{22000022-c19e-4c7a-9dfb-2e0cb7d16002}",
        "22000022-c19e-4c7a-9dfb-2e0cb7d16004", ""}) {
    SCOPED_TRACE(bad);
    try {
      DynUnitType::from_uuid(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), "UUID not found");
    }
  }
}

TEST(DynUnitType, DescribeEveryKind) {
  struct Case {
    DynUnitType kind;
    const char *name, *uuid;
    char letter;
  };
  for (const auto& c :
       {Case{DynUnitType::QuarloNS, "QuarloNS", "11000011-c19e-4c7a-9dfb-2e0cb7d16001", 'N'},
        Case{DynUnitType::QuarloKiosk, "QuarloKiosk", "22000022-c19e-4c7a-9dfb-2e0cb7d16002", 'K'},
        Case{DynUnitType::QuarloDesktop, "QuarloDesktop", "33000033-c19e-4c7a-9dfb-2e0cb7d16003",
             'D'}}) {
    auto d = DynUnitType::describe(c.kind);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.uuid_text(), c.uuid);
    EXPECT_EQ(d.letter, c.letter);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(DynUnitType::from_uuid(d.uuid_text()), c.kind);
  }
  auto ns = DynUnitType::describe(DynUnitType::QuarloNS);
  // The bytes follow the order of the text: the leading "11" is byte 0 and the closing "01" is
  // byte 15.
  EXPECT_EQ(ns.uuid[0], 0x11);
  EXPECT_EQ(ns.uuid[15], 0x01);
}

}  // namespace
}  // namespace vavizeduzi
