// The Keelbrook process grant the harness holds: which local broker to ask (the path of its Unix
// socket), under which grant id, and the 32-byte grant secret from which every request's scoped
// token is derived. Built once at start-up from the configuration and then shared read-only
// (through a shared pointer) by every task that asks the broker; the secret never leaves this
// record except as a derived token, and it is overwritten with zeros when the record goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/secret.hpp"
#include "base/uuid.hpp"
#include "config/config.hpp"
#include "keelbrook_protocol/grant.hpp"

namespace tavrel::pool {

class KeelbrookProcessGrant {
 public:
  // Nothing for a secret of any other length than 32 bytes.
  static std::optional<KeelbrookProcessGrant> make(std::string broker_endpoint, base::Uuid grant_id,
                                                   base::SecretBytes grant);

  // Present only when the configuration holds the broker endpoint, the grant id and a grant
  // token that decodes (the configuration accepts the three only together).
  static std::shared_ptr<const KeelbrookProcessGrant> from_config(const config::Config& config);

  const std::string& broker_endpoint() const { return broker_endpoint_; }
  const base::Uuid& grant_id() const { return grant_id_; }
  std::span<const std::uint8_t, keelbrook::kProcessGrantSecretBytes> grant() const {
    return std::span<const std::uint8_t, keelbrook::kProcessGrantSecretBytes>(grant_.data(),
                                                                              grant_.size());
  }

  // The scoped grant token for one request: bound to the channel and its type when given.
  base::SecretString scoped_token(std::optional<std::string_view> channel_id,
                                  std::optional<std::string_view> channel_type) const;

 private:
  KeelbrookProcessGrant(std::string broker_endpoint, base::Uuid grant_id, base::SecretBytes grant)
      : broker_endpoint_(std::move(broker_endpoint)),
        grant_id_(grant_id),
        grant_(std::move(grant)) {}

  std::string broker_endpoint_;
  base::Uuid grant_id_;
  base::SecretBytes grant_;  // wiped by its own destructor
};

}  // namespace tavrel::pool
