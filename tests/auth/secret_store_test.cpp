// The Secret Service store against a real gnome-keyring (run under scripts/with-keyring).
#include <gtest/gtest.h>
#include <unistd.h>

#include "keyring_helpers.h"
#include "platform/linux/secret/libsecret_store.h"

using namespace zelqo_desktop_lib::platform;
using zelqo_desktop_lib::platform::secret_service::LibsecretOptions;
using zelqo_desktop_lib::platform::secret_service::LibsecretStore;

namespace {

// A service name of this test's own, so parallel suites never meet.
std::string test_service(const std::string& name) {
  // Adding the process id keeps services apart when several test processes run at once.
  return "ai.hollarn.desktop.test." + name + "." + std::to_string(::getpid());
}

TEST(SecretStore, SavesLoadsReplacesAndRemoves) {
  LibsecretStore store;
  const auto svc = test_service("roundtrip");
  // Removing first clears anything a crashed earlier run left behind. A missing entry then loads
  // as success holding an empty optional.
  ASSERT_TRUE(store.remove(svc, "refresh_token"));
  auto none = store.load(svc, "refresh_token");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.save(svc, "refresh_token", "first"));
  ASSERT_TRUE(store.save(svc, "refresh_token", "second"));  // replaces, never a second entry
  auto got = store.load(svc, "refresh_token");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->value_or("<none>"), "second");
  // Another account under the same service is another entry.
  auto other = store.load(svc, "someone_else");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());

  ASSERT_TRUE(store.remove(svc, "refresh_token"));
  // Removing an entry that no longer exists still succeeds.
  ASSERT_TRUE(store.remove(svc, "refresh_token"));  // missing: still success
  auto gone = store.load(svc, "refresh_token");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// The store finds entries by the same service and username attributes that secret-tool uses, so
// each side reads what the other wrote. The escaped bytes check that bytes outside ASCII come back
// unchanged.
TEST(SecretStore, EntriesAreThoseSecretToolSees) {
  LibsecretStore store;
  const auto svc = test_service("interop");
  ASSERT_TRUE(store.save(svc, "refresh_token", "tok-\xC3\xA9-1"));
  EXPECT_EQ(zelqo::test::secret_tool_lookup(svc, "refresh_token").value_or("<none>"), "tok-\xC3\xA9-1");

  ASSERT_TRUE(zelqo::test::secret_tool_store(svc, "refresh_token", "from-secret-tool"));
  auto got = store.load(svc, "refresh_token");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value_or("<none>"), "from-secret-tool");

  ASSERT_TRUE(store.remove(svc, "refresh_token"));
  EXPECT_FALSE(zelqo::test::secret_tool_lookup(svc, "refresh_token").has_value());
}

TEST(SecretStore, AnEmptySecretIsReturnedAsEmpty) {
  LibsecretStore store;
  const auto svc = test_service("empty");
  // An empty secret is still a present value, unlike a missing entry.
  ASSERT_TRUE(store.save(svc, "refresh_token", ""));
  auto got = store.load(svc, "refresh_token");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "");
  ASSERT_TRUE(store.remove(svc, "refresh_token"));
}

// A collection of its own, reached through LibsecretOptions with a 5000 ms timeout, can be locked
// without touching the default one. While it is locked, load, save and remove all fail with Locked
// instead of reporting nothing stored or success.
TEST(SecretStore, ALockedCollectionIsAnErrorNotAnEmptyAnswer) {
  zelqo::test::KeyringCollection collection("zelqo-locked-" + std::to_string(::getpid()));
  ASSERT_FALSE(collection.path().empty()) << collection.error();
  LibsecretStore store(LibsecretOptions{collection.path(), std::chrono::milliseconds(5000)});
  const auto svc = test_service("locked");
  ASSERT_TRUE(store.save(svc, "refresh_token", "kept"));

  ASSERT_TRUE(collection.lock()) << collection.error();
  auto load = store.load(svc, "refresh_token");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().kind, SecretErrorKind::Locked) << load.error().message;
  // Also for a name that has no entry at all: the store cannot know.
  auto missing = store.load(svc, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SecretErrorKind::Locked);
  auto save = store.save(svc, "refresh_token", "new");
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error().kind, SecretErrorKind::Locked);
  auto remove = store.remove(svc, "refresh_token");
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().kind, SecretErrorKind::Locked);

  // After unlocking, the value saved before the lock is still there.
  ASSERT_TRUE(collection.unlock()) << collection.error();
  auto back = store.load(svc, "refresh_token");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->value_or("<none>"), "kept");  // nothing was lost while locked
}

TEST(SecretStore, AnOpenedEntryIsTheSameEntryAndStillSeesALock) {
  zelqo::test::KeyringCollection collection("zelqo-entry-" + std::to_string(::getpid()));
  ASSERT_FALSE(collection.path().empty()) << collection.error();
  LibsecretStore store(LibsecretOptions{collection.path(), std::chrono::milliseconds(5000)});
  const auto svc = test_service("entry");
  ASSERT_TRUE(store.save(svc, "refresh_token", "first"));
  // An opened entry is a handle to the same item the store reads and writes by name, so a save
  // through it is seen by store.load.
  auto entry = store.open_entry(svc, "refresh_token");
  ASSERT_TRUE(entry) << entry.error().message;
  auto first = (*entry)->load();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->value_or("<none>"), "first");
  ASSERT_TRUE((*entry)->save("second"));
  auto seen = store.load(svc, "refresh_token");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->value_or("<none>"), "second") << "the entry replaced the store's entry";

  // Locked after the entry was opened: its load says so rather than "nothing stored", and a save
  // fails rather than reporting success.
  ASSERT_TRUE(collection.lock()) << collection.error();
  auto locked = (*entry)->load();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, SecretErrorKind::Locked) << locked.error().message;
  // A save through the entry while the collection is locked fails; after unlocking, the earlier
  // value "second" is still stored.
  EXPECT_FALSE((*entry)->save("third"));
  ASSERT_TRUE(collection.unlock()) << collection.error();
  auto back = (*entry)->load();
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->value_or("<none>"), "second");
}

TEST(SecretStore, AMissingCollectionIsUnavailable) {
  // An alias that names no collection gives Unavailable, a kind distinct from Locked.
  LibsecretStore store(LibsecretOptions{"no-such-alias-zelqo", std::chrono::milliseconds(5000)});
  auto r = store.load(test_service("alias"), "refresh_token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SecretErrorKind::Unavailable) << r.error().message;
}

// Eight threads share one store, each with its own account. Every failed save, load or remove adds
// to an atomic counter, which must end at zero.
TEST(SecretStore, ConcurrentCallersAllSucceed) {
  LibsecretStore store;
  const auto svc = test_service("concurrent");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const std::string account = "acct" + std::to_string(i);
      if (!store.save(svc, account, "s" + std::to_string(i))) ++failures;
      auto got = store.load(svc, account);
      if (!got || got->value_or("") != "s" + std::to_string(i)) ++failures;
      if (!store.remove(svc, account)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
