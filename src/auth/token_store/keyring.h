// The system keychain as the token store needs it: one secret per (service, account). On Linux it
// is the Secret Service (libsecret); tests of other modules register a MemoryKeyring instead.
// Every failure throws KeyringError with the keychain's own reason.
#pragma once

#include "core/app.h"
#include "core/error.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace auth::token_store {

class KeyringError : public core::Error {
 public:
  using core::Error::Error;
};

// One keychain item.
class KeyringEntry {
 public:
  virtual ~KeyringEntry() = default;
  // The secret, or nothing when there is no such item.
  virtual std::optional<std::string> get_password() = 0;
  // Stores `secret`, replacing an earlier one.
  virtual void set_password(const std::string& secret) = 0;
  // Removes the item; false when there was none.
  virtual bool delete_password() = 0;
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // A handle for the item; throws when the keychain cannot be reached at all.
  virtual std::unique_ptr<KeyringEntry> entry(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the session bus. There is no clear-text fallback: without a running
// service every call fails.
std::shared_ptr<Keyring> secret_service_keyring();

// The keyring registered with the application (app->manage<Keyring>), else the Secret Service.
std::shared_ptr<Keyring> keyring_for(const core::AppHandle& app);

// Secrets in memory, for tests. `fail_*` make the next operations fail with that reason.
class MemoryKeyring : public Keyring {
 public:
  std::unique_ptr<KeyringEntry> entry(const std::string& service, const std::string& account) override;

  std::optional<std::string> secret(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, std::string secret);

  std::optional<std::string> fail_entry;  // entry() throws
  std::optional<std::string> fail_write;  // set_password throws
  // What get_password answers in place of the stored secret (a keychain that changes data).
  std::optional<std::string> read_back_override;

 private:
  friend class MemoryEntry;
  mutable std::mutex m_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace auth::token_store
