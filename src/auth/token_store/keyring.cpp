/*
 * Keeps secrets under a service and an account name, either in the Secret Service through
 * libsecret or in a map in memory. Callers get a Keyring from keyring_for, ask it for an entry and
 * then read, write or delete through that entry. An entry holds only its names, not the secret, so
 * each call works on what is stored at that moment.
 */
#include "auth/token_store/keyring.h"

#include <libsecret/secret.h>

namespace auth::token_store {

namespace {

// Items are found by the two attributes "service" and "account", so other tools
// (`secret-tool lookup service com.ostrel.recorder account auth_tokens`) see the same item.
const SecretSchema* schema() {
  // Static because callers get a pointer to it. DONT_MATCH_NAME makes lookups compare the
  // attributes alone, so an item stored without this schema's name is found too. The entry with
  // the null name ends the attribute list.
  static const SecretSchema s = {
      "com.ostrel.recorder.Token",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of `err`, which may be null; the message is copied before the error that holds
// it is freed.
[[noreturn]] void fail(GError* err, const char* what) {
  std::string reason = err && err->message ? err->message : what;
  if (err) g_error_free(err);
  throw KeyringError(reason);
}

class SecretEntry : public KeyringEntry {
 public:
  SecretEntry(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}

  std::optional<std::string> get_password() override {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service_.c_str(), "account",
                                            account_.c_str(), nullptr);
    // A null password has two meanings, so the error is tested first: with an error the lookup
    // failed, without one there is no such item.
    if (err) fail(err, "lookup failed");
    if (!pw) return std::nullopt;
    std::string out(pw);
    // libsecret hands the password over to the caller, and this call wipes it before releasing it;
    // the copy has to be made first.
    secret_password_free(pw);
    return out;
  }

  void set_password(const std::string& secret) override {
    GError* err = nullptr;
    const std::string label = service_ + " " + account_;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                             &err, "service", service_.c_str(), "account", account_.c_str(), nullptr);
    if (!ok || err) fail(err, "the Secret Service refused to store the item");
  }

  bool delete_password() override {
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(), "account",
                                                  account_.c_str(), nullptr);
    if (err) fail(err, "delete failed");
    return removed;
  }

 private:
  std::string service_;
  std::string account_;
};

class SecretServiceKeyring : public Keyring {
 public:
  std::unique_ptr<KeyringEntry> entry(const std::string& service, const std::string& account) override {
    // Reaching the service up front turns "no Secret Service on this bus" into a handle failure.
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (!svc) fail(err, "no Secret Service available");
    // The service was fetched only to see that it can be reached. The reference is given back,
    // since the entry's calls do not take a service.
    g_object_unref(svc);
    return std::make_unique<SecretEntry>(service, account);
  }
};

}  // namespace

std::shared_ptr<Keyring> secret_service_keyring() {
  static auto k = std::make_shared<SecretServiceKeyring>();
  return k;
}

std::shared_ptr<Keyring> keyring_for(const core::AppHandle& app) {
  // A null handle or an application without a registered keyring falls through to the Secret
  // Service.
  if (app)
    if (auto k = app->try_state<Keyring>()) return k;
  return secret_service_keyring();
}

// Works on its owner's map under the owner's mutex, so two entries for the same key see each
// other's writes. It holds a plain reference, so the MemoryKeyring must outlive it.
class MemoryEntry : public KeyringEntry {
 public:
  MemoryEntry(MemoryKeyring& owner, std::pair<std::string, std::string> key) : owner_(owner), key_(std::move(key)) {}

  std::optional<std::string> get_password() override {
    std::lock_guard l(owner_.m_);
    auto it = owner_.items_.find(key_);
    if (it == owner_.items_.end()) return std::nullopt;
    // Reached only for an existing item: the override changes what is read back but does not make
    // a missing item appear.
    if (owner_.read_back_override) return owner_.read_back_override;
    return it->second;
  }
  void set_password(const std::string& secret) override {
    std::lock_guard l(owner_.m_);
    // Thrown before the map is touched, so an earlier secret survives a failed write.
    if (owner_.fail_write) throw KeyringError(*owner_.fail_write);
    owner_.items_[key_] = secret;
  }
  bool delete_password() override {
    std::lock_guard l(owner_.m_);
    return owner_.items_.erase(key_) > 0;
  }

 private:
  MemoryKeyring& owner_;
  std::pair<std::string, std::string> key_;
};

std::unique_ptr<KeyringEntry> MemoryKeyring::entry(const std::string& service, const std::string& account) {
  std::lock_guard l(m_);
  if (fail_entry) throw KeyringError(*fail_entry);
  return std::make_unique<MemoryEntry>(*this, std::make_pair(service, account));
}

// Ignores the `fail_*` settings and the override, so it shows what is really stored.
std::optional<std::string> MemoryKeyring::secret(const std::string& service, const std::string& account) const {
  std::lock_guard l(m_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeyring::put(const std::string& service, const std::string& account, std::string secret) {
  std::lock_guard l(m_);
  items_[{service, account}] = std::move(secret);
}

}  // namespace auth::token_store
