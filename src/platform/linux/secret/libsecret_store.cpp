#include "platform/linux/secret/libsecret_store.h"

// The collection-by-path call sits behind this switch; it has not changed in years.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "framework_core/owned_threads.h"

namespace zelqo_desktop_lib::platform {

SecretStore& default_secret_store() {
  static secret_service::LibsecretStore store;
  return store;
}

}  // namespace zelqo_desktop_lib::platform

namespace zelqo_desktop_lib::platform::secret_service {
namespace {

// ---- owning handles -------------------------------------------------------------------------

// Frees with the library's own release function.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const {
    if (p) Release(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, ReleaseWith<g_object_unref>>;
using ErrorPtr = std::unique_ptr<GError, ReleaseWith<g_error_free>>;
using HashPtr = std::unique_ptr<GHashTable, ReleaseWith<g_hash_table_unref>>;
using VariantPtr = std::unique_ptr<GVariant, ReleaseWith<g_variant_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, ReleaseWith<secret_value_unref>>;

// A list of items from a search; owns the list and each item.
class ItemList {
 public:
  explicit ItemList(GList* list) : list_(list) {}
  ~ItemList() { g_list_free_full(list_, g_object_unref); }
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  template <class F>
  void each(F&& f) const {
    for (GList* l = list_; l; l = l->next) f(static_cast<SecretItem*>(l->data));
  }
  bool empty() const { return list_ == nullptr; }

 private:
  GList* list_;
};

const SecretSchema* credential_schema() {
  // Matched by the attributes alone, so entries written by other tools with the same
  // attributes are found too.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "ai.hollarn.desktop.Credential";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

HashPtr attributes_for(const std::string& service, const std::string& account) {
  HashPtr h(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(h.get(), g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(h.get(), g_strdup("username"), g_strdup(account.c_str()));
  return h;
}

SecretError error_from(GError* e, std::string_view what) {
  SecretError out;
  out.message = std::string(what);
  if (!e) {
    out.kind = SecretErrorKind::Failed;
    return out;
  }
  out.message += ": ";
  out.message += e->message ? e->message : "unknown error";
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    out.kind = SecretErrorKind::Timeout;
  } else if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    out.kind = SecretErrorKind::Locked;
  } else if (e->domain == G_DBUS_ERROR) {
    // No bus, nobody owns the service name, or the daemon could not be started.
    out.kind = SecretErrorKind::Unavailable;
  } else {
    out.kind = SecretErrorKind::Failed;
  }
  return out;
}

SecretError make_error(SecretErrorKind kind, std::string message) { return SecretError{kind, std::move(message)}; }

// ---- one call with a hard time limit --------------------------------------------------------
//
// The libsecret call runs on a thread of the store's own with a cancellable; the caller waits at
// most the limit, then cancels and answers Timeout without waiting for the thread. A blocked
// D-Bus call therefore cannot hold the caller past the limit, whatever part of libsecret it is
// in. The store keeps the thread until it has ended; its stop (the program's end) cancels the
// call too.

template <class T>
zelqo::Result<T, SecretError> run_bounded(zelqo::OwnedThreads& threads, std::chrono::milliseconds limit,
                                          std::function<zelqo::Result<T, SecretError>(GCancellable*)> call) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<zelqo::Result<T, SecretError>> result;
    GPtr<GCancellable> cancellable{g_cancellable_new()};
  };
  auto shared = std::make_shared<Shared>();
  if (!threads.spawn("a credential-store call", [shared, call = std::move(call)](std::stop_token stop) mutable {
        std::stop_callback on_stop(stop, [&shared] { g_cancellable_cancel(shared->cancellable.get()); });
        auto r = call(shared->cancellable.get());
        {
          std::lock_guard lock(shared->mu);
          shared->result.emplace(std::move(r));
        }
        shared->cv.notify_all();
      }))
    return zelqo::err(make_error(SecretErrorKind::Failed, "could not start the credential-store call"));
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) {
    lock.unlock();
    g_cancellable_cancel(shared->cancellable.get());
    return zelqo::err(make_error(SecretErrorKind::Timeout, "the Secret Service did not answer in time"));
  }
  return std::move(*shared->result);
}

}  // namespace

// ---- unlocking, one prompt at a time ----------------------------------------------------------
//
// Callers that find the collection locked share one unlock, so the person sees one prompt, and
// its outcome is every caller's. Each caller waits at most the limit; the prompt itself is never
// taken down from here (gnome-keyring aborts when a prompt is dismissed while it shows), so it
// stays until the person answers, and callers that come meanwhile wait for that same prompt.

class Unlocker : public std::enable_shared_from_this<Unlocker> {
 public:
  Unlocker(std::string collection, std::chrono::milliseconds limit, std::shared_ptr<zelqo::OwnedThreads> threads)
      : collection_(std::move(collection)), limit_(limit), threads_(std::move(threads)) {}

  zelqo::Status<SecretError> unlock();

 private:
  struct Attempt {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<zelqo::Status<SecretError>> result;
  };
  std::string collection_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<zelqo::OwnedThreads> threads_;
  std::mutex mu_;  // guards running_
  std::shared_ptr<Attempt> running_;
};

namespace {

zelqo::Status<SecretError> unlock_collection(const std::string& collection_name);

// The call; when it finds the collection locked, the unlock and then the call once more.
template <class T>
zelqo::Result<T, SecretError> unlocking(Unlocker& unlocker, const std::function<zelqo::Result<T, SecretError>()>& call) {
  auto first = call();
  if (first || first.error().kind != SecretErrorKind::Locked) return first;
  ZELQO_TRY_VOID(unlocker.unlock());
  return call();
}

// ---- the steps every operation shares -------------------------------------------------------

struct Opened {
  GPtr<SecretService> service;
  GPtr<SecretCollection> collection;
  std::string path;  // the collection's object path
};

zelqo::Result<VariantPtr, SecretError> dbus_call(SecretService* service, const char* path, const char* iface,
                                                 const char* method, GVariant* args, const GVariantType* reply,
                                                 GCancellable* c) {
  GDBusConnection* conn = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  const char* name = g_dbus_proxy_get_name(G_DBUS_PROXY(service));
  GError* e = nullptr;
  VariantPtr v(g_dbus_connection_call_sync(conn, name, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, -1,
                                           c, &e));
  ErrorPtr ep(e);
  if (!v) return zelqo::err(error_from(e, std::string("Secret Service ") + method + " failed"));
  return v;
}

// The Locked property read from the daemon itself, not from a cached proxy: libsecret's lookups
// answer a locked collection with "nothing" and no error, which must not read as "signed out".
zelqo::Status<SecretError> check_unlocked(SecretService* service, const std::string& path, GCancellable* c) {
  ZELQO_TRY(auto locked, dbus_call(service, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                   G_VARIANT_TYPE("(v)"), c));
  GVariant* boxed = nullptr;
  g_variant_get(locked.get(), "(v)", &boxed);
  VariantPtr inner(boxed);
  if (!inner || !g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN))
    return zelqo::err(make_error(SecretErrorKind::Failed, "the Secret Service answered an unexpected Locked value"));
  if (g_variant_get_boolean(inner.get()))
    return zelqo::err(make_error(SecretErrorKind::Locked, "the Secret Service collection is locked"));
  return zelqo::ok_unit();
}

// The collection's object path: the name itself when it is one, else the alias's target.
zelqo::Result<std::string, SecretError> collection_path(SecretService* service, const std::string& collection_name,
                                                        GCancellable* c) {
  if (!collection_name.empty() && collection_name.front() == '/') return collection_name;
  ZELQO_TRY(auto alias, dbus_call(service, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                                  g_variant_new("(s)", collection_name.c_str()), G_VARIANT_TYPE("(o)"), c));
  const char* p = nullptr;
  g_variant_get(alias.get(), "(&o)", &p);
  std::string path = p ? p : "/";
  if (path == "/")
    return zelqo::err(
        make_error(SecretErrorKind::Unavailable, "the Secret Service has no collection '" + collection_name + "'"));
  return path;
}

// Connects (with the transfer session), finds the collection and refuses a locked one.
zelqo::Result<Opened, SecretError> open_unlocked(const std::string& collection_name, GCancellable* c) {
  GError* e = nullptr;
  GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, &e));
  ErrorPtr ep(e);
  if (!service) return zelqo::err(error_from(e, "could not connect to the Secret Service"));

  ZELQO_TRY(std::string path, collection_path(service.get(), collection_name, c));

  ZELQO_TRY_VOID(check_unlocked(service.get(), path, c));

  GPtr<SecretCollection> collection(
      secret_collection_new_for_dbus_path_sync(service.get(), path.c_str(), SECRET_COLLECTION_NONE, c, &e));
  ErrorPtr ep2(e);
  if (!collection) return zelqo::err(error_from(e, "could not open the Secret Service collection"));
  return Opened{std::move(service), std::move(collection), std::move(path)};
}

// Asks the Secret Service to unlock the collection. It shows its own prompt (the keyring's
// password) and answers once the person has. No cancellable: libsecret would dismiss the prompt.
zelqo::Status<SecretError> unlock_collection(const std::string& collection_name) {
  GCancellable* const c = nullptr;
  GError* e = nullptr;
  GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, c, &e));
  ErrorPtr ep(e);
  if (!service) return zelqo::err(error_from(e, "could not connect to the Secret Service"));
  ZELQO_TRY(auto path, collection_path(service.get(), collection_name, c));

  const gchar* paths[] = {path.c_str(), nullptr};
  gchar** unlocked = nullptr;
  GError* ue = nullptr;
  const gint count = secret_service_unlock_dbus_paths_sync(service.get(), paths, c, &unlocked, &ue);
  ErrorPtr uep(ue);
  bool ours = false;
  for (gchar** u = unlocked; u && *u; ++u) ours = ours || path == *u;
  g_strfreev(unlocked);
  if (ue) return zelqo::err(error_from(ue, "could not unlock the Secret Service collection"));
  if (count <= 0 || !ours)
    return zelqo::err(
        make_error(SecretErrorKind::Locked, "the Secret Service collection stays locked: its prompt was dismissed"));
  return zelqo::ok_unit();
}

zelqo::Result<std::unique_ptr<ItemList>, SecretError> search(const Opened& o, GHashTable* attrs, bool load_secrets,
                                                             GCancellable* c) {
  GError* e = nullptr;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* found = secret_collection_search_sync(o.collection.get(), credential_schema(), attrs, flags, c, &e);
  ErrorPtr ep(e);
  auto items = std::make_unique<ItemList>(found);
  if (e) return zelqo::err(error_from(e, "the Secret Service search failed"));
  bool any_locked = false;
  items->each([&](SecretItem* item) { any_locked = any_locked || secret_item_get_locked(item); });
  if (any_locked) return zelqo::err(make_error(SecretErrorKind::Locked, "the Secret Service entry is locked"));
  return items;
}

using LoadResult = zelqo::Result<std::optional<std::string>, SecretError>;

LoadResult load_from(const Opened& opened, const std::string& service_name, const std::string& account,
                     GCancellable* c) {
  HashPtr attrs = attributes_for(service_name, account);
  ZELQO_TRY(auto items, search(opened, attrs.get(), true, c));
  std::optional<std::string> secret;
  bool unreadable = false;
  items->each([&](SecretItem* item) {
    if (secret) return;
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
      unreadable = true;
      return;
    }
    gsize len = 0;
    const gchar* bytes = secret_value_get(value.get(), &len);
    secret.emplace(bytes ? std::string(bytes, len) : std::string());
  });
  if (!secret && unreadable)
    return zelqo::err(make_error(SecretErrorKind::Failed, "the Secret Service did not hand out the secret"));
  return secret;
}

// One CreateItem (replacing) on the opened collection and its session.
zelqo::Status<SecretError> save_into(const Opened& opened, const std::string& service_name, const std::string& account,
                                     const std::string& secret, GCancellable* c) {
  HashPtr attrs = attributes_for(service_name, account);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = service_name + " " + account;
  GError* e = nullptr;
  GPtr<SecretItem> item(secret_item_create_sync(opened.collection.get(), credential_schema(), attrs.get(),
                                                label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE, c, &e));
  ErrorPtr ep(e);
  if (!item) return zelqo::err(error_from(e, "could not write the Secret Service entry"));
  return zelqo::ok_unit();
}

// The connection with its session and the unlocked collection, kept for the entry's calls.
// Shared with the call threads: a call that outlives its limit keeps them alive.
class LibsecretEntry final : public SecretEntry {
 public:
  LibsecretEntry(std::shared_ptr<const Opened> opened, std::string service_name, std::string account,
                 std::chrono::milliseconds limit, std::shared_ptr<Unlocker> unlocker,
                 std::shared_ptr<zelqo::OwnedThreads> threads)
      : opened_(std::move(opened)),
        service_(std::move(service_name)),
        account_(std::move(account)),
        limit_(limit),
        unlocker_(std::move(unlocker)),
        threads_(std::move(threads)) {}

  // Checked for a lock again: the entry may have been opened long before.
  LoadResult load() override {
    return unlocking<std::optional<std::string>>(*unlocker_, [&] {
      return run_bounded<std::optional<std::string>>(
          *threads_, limit_, [opened = opened_, service_name = service_, account = account_](GCancellable* c) -> LoadResult {
            ZELQO_TRY_VOID(check_unlocked(opened->service.get(), opened->path, c));
            return load_from(*opened, service_name, account, c);
          });
    });
  }
  zelqo::Status<SecretError> save(std::string_view secret) override {
    return unlocking<zelqo::Unit>(*unlocker_, [&] {
      return run_bounded<zelqo::Unit>(*threads_, limit_, [opened = opened_, service_name = service_, account = account_,
                                               secret = std::string(secret)](GCancellable* c) {
        return save_into(*opened, service_name, account, secret, c);
      });
    });
  }

 private:
  std::shared_ptr<const Opened> opened_;
  std::string service_, account_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<Unlocker> unlocker_;
  std::shared_ptr<zelqo::OwnedThreads> threads_;
};

}  // namespace

zelqo::Status<SecretError> Unlocker::unlock() {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mu_);
    if (!running_) {
      auto fresh = std::make_shared<Attempt>();
      // The stop does not reach it: the prompt stays up until the person answers, and at the
      // program's end a prompt still showing leaves this thread past its bound.
      if (!threads_->spawn("the credential store's unlock prompt",
                           [collection = collection_, fresh, weak = weak_from_this()](std::stop_token) {
                             auto result = unlock_collection(collection);
                             // Not kept alive from here: the last owner must not go on this thread.
                             if (auto self = weak.lock()) {
                               std::lock_guard lock(self->mu_);
                               if (self->running_ == fresh) self->running_.reset();
                             }
                             {
                               std::lock_guard lock(fresh->mu);
                               fresh->result.emplace(std::move(result));
                             }
                             fresh->cv.notify_all();
                           }))
        return zelqo::err(make_error(SecretErrorKind::Failed, "could not start the credential-store call"));
      running_ = fresh;
    }
    attempt = running_;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  // The thread that runs the windows' main loop keeps running it while the person answers, as
  // it would for a modal dialog; any other caller simply waits.
  const bool loop_thread = g_main_context_is_owner(g_main_context_default());
  std::unique_lock lock(attempt->mu);
  while (!attempt->result) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return zelqo::err(
          make_error(SecretErrorKind::Timeout, "nobody answered the Secret Service's unlock prompt in time"));
    if (!loop_thread) {
      attempt->cv.wait_until(lock, deadline);
      continue;
    }
    lock.unlock();
    for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    lock.lock();
    attempt->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(15)));
  }
  return *attempt->result;
}

LibsecretStore::LibsecretStore(LibsecretOptions options)
    : options_(std::move(options)),
      threads_(std::make_shared<zelqo::OwnedThreads>()),
      unlocker_(std::make_shared<Unlocker>(options_.collection, options_.unlock_limit, threads_)) {}

std::vector<std::string> LibsecretStore::stop_threads(std::chrono::milliseconds bound) {
  return threads_->stop_and_join(bound);
}

zelqo::Result<std::optional<std::string>, SecretError> LibsecretStore::load_if_unlocked(std::string_view service_name,
                                                                                        std::string_view account) {
  return run_bounded<std::optional<std::string>>(
      *threads_, options_.call_limit,
      [collection = options_.collection, service_name = std::string(service_name),
       account = std::string(account)](GCancellable* c) -> LoadResult {
        ZELQO_TRY(auto opened, open_unlocked(collection, c));
        return load_from(opened, service_name, account, c);
      });
}

zelqo::Result<std::optional<std::string>, SecretError> LibsecretStore::load(std::string_view service_name,
                                                                            std::string_view account) {
  return unlocking<std::optional<std::string>>(*unlocker_, [&] { return load_if_unlocked(service_name, account); });
}

zelqo::Status<SecretError> LibsecretStore::save(std::string_view service_name, std::string_view account,
                                                std::string_view secret) {
  using R = zelqo::Status<SecretError>;
  return unlocking<zelqo::Unit>(*unlocker_, [&] {
    return run_bounded<zelqo::Unit>(
        *threads_, options_.call_limit,
        [collection = options_.collection, service_name = std::string(service_name), account = std::string(account),
         secret = std::string(secret)](GCancellable* c) -> R {
          ZELQO_TRY(auto opened, open_unlocked(collection, c));
          return save_into(opened, service_name, account, secret, c);
        });
  });
}

zelqo::Result<std::unique_ptr<SecretEntry>, SecretError> LibsecretStore::open_entry(std::string_view service_name,
                                                                                    std::string_view account) {
  using R = zelqo::Result<std::shared_ptr<const Opened>, SecretError>;
  ZELQO_TRY(auto opened, unlocking<std::shared_ptr<const Opened>>(*unlocker_, [&] {
    return run_bounded<std::shared_ptr<const Opened>>(
        *threads_, options_.call_limit, [collection = options_.collection](GCancellable* c) -> R {
          ZELQO_TRY(auto o, open_unlocked(collection, c));
          return std::make_shared<const Opened>(std::move(o));
        });
  }));
  return std::unique_ptr<SecretEntry>(std::make_unique<LibsecretEntry>(
      std::move(opened), std::string(service_name), std::string(account), options_.call_limit, unlocker_, threads_));
}

zelqo::Status<SecretError> LibsecretStore::remove(std::string_view service_name, std::string_view account) {
  using R = zelqo::Status<SecretError>;
  return unlocking<zelqo::Unit>(*unlocker_, [&] {
    return run_bounded<zelqo::Unit>(
        *threads_, options_.call_limit,
        [collection = options_.collection, service_name = std::string(service_name),
         account = std::string(account)](GCancellable* c) -> R {
          ZELQO_TRY(auto opened, open_unlocked(collection, c));
          HashPtr attrs = attributes_for(service_name, account);
          ZELQO_TRY(auto items, search(opened, attrs.get(), false, c));
          std::optional<SecretError> failure;
          items->each([&](SecretItem* item) {
            if (failure) return;
            GError* e = nullptr;
            if (!secret_item_delete_sync(item, c, &e)) {
              ErrorPtr ep(e);
              // Deleted meanwhile by someone else: still gone.
              if (e && g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return;
              failure = error_from(e, "could not delete the Secret Service entry");
            }
          });
          if (failure) return zelqo::err(std::move(*failure));
          return zelqo::ok_unit();
        });
  });
}

}  // namespace zelqo_desktop_lib::platform::secret_service
