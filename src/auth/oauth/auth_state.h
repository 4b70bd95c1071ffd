// The pending sign-in: PKCE verifier, state value and staging flag. Its slot is registered empty
// at start-up and filled while a sign-in is under way.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace auth::oauth {

struct AuthState {
  std::string pkce_verifier;
  std::string csrf_token;
  bool use_staging = false;
};

struct AuthSlot {
  std::mutex m;
  std::optional<AuthState> pending;
};

}  // namespace auth::oauth
