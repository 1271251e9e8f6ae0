/*
 * Checks how running operations are registered under an id so that other code can cancel them.
 * `register_operation` refuses an id in use and returns a guard that removes its entry when
 * dropped, while the fs functions replace an earlier flag and need an explicit unregister. The
 * registries outlive a single test, so each test uses its own ids and leaves none behind.
 */
#include "core/operations.hpp"
#include "core/keyed_map.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace pallex::core {
namespace {

TEST(KeyedMap, RemovedSharedEntryStaysUsableForItsHolder) {
  KeyedMap<std::shared_ptr<int>> map;
  ASSERT_TRUE(map.try_insert("a", std::make_shared<int>(7)));
  EXPECT_FALSE(map.try_insert("a", std::make_shared<int>(8)));
  // Copies the shared_ptr out of the map, so the int lives on after the entry is removed. Its 7
  // also shows that the refused second insert changed nothing.
  auto held = *map.get("a");
  map.remove("a");
  EXPECT_FALSE(map.contains("a"));
  EXPECT_EQ(*held, 7);
}

TEST(Operations, OneOperationPerOpIdAndGuardsRemoveOnlyTheirOwnEntry) {
  auto first = register_operation("op-1");
  ASSERT_TRUE(first.ok());
  auto second = register_operation("op-1");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(fmt_app_error(second.error()), "error.fallback: operation already running");

  auto other = register_operation("op-2");
  ASSERT_TRUE(other.ok());
  cancel_operation("op-1");
  EXPECT_TRUE((*first)->cancelled());
  EXPECT_FALSE((*other)->cancelled());

  first = fail("gone");  // drops the guard
  auto again = register_operation("op-1");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE((*again)->cancelled()) << "a fresh flag for a reused opId";
}

TEST(Operations, CancelBeforeRegisterIsNotRemembered) {
  cancel_operation("op-late");
  auto g = register_operation("op-late");
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE((*g)->cancelled());
}

TEST(Operations, StaleGuardDoesNotRemoveANewerRegistration) {
  // Simulate a guard whose entry was replaced (the registry itself never does
  // this, but a guard must only ever remove its own flag).
  auto g = register_operation("op-stale");
  ASSERT_TRUE(g.ok());
  auto newer = new_cancel_flag();
  operation_registry().insert_or_replace("op-stale", newer);
  // Assigning over the result destroys the guard. Its flag is no longer the one stored under the
  // id, so the entry must stay.
  g = fail("dropped");
  auto still = operation_registry().get("op-stale");
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still, newer);
  // No guard owns `newer`, so the entry has to be removed by hand.
  operation_registry().remove("op-stale");
}

TEST(Operations, FsOperationsReplaceAndRemoveOnlyTheirOwnFlag) {
  auto a = register_fs_operation("fs-1");
  auto b = register_fs_operation("fs-1");  // replaces a
  // Cancelling reaches the flag stored now, which is b. The holder of a is not told, although it
  // used the same id.
  cancel_fs_operation("fs-1");
  EXPECT_FALSE(is_cancelled(a));
  EXPECT_TRUE(is_cancelled(b));
  unregister_fs_operation("fs-1", a);  // a is no longer there: b stays
  EXPECT_TRUE(fs_operation_registry().contains("fs-1"));
  unregister_fs_operation("fs-1", b);
  EXPECT_FALSE(fs_operation_registry().contains("fs-1"));
}

}  // namespace
}  // namespace pallex::core
