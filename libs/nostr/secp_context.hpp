// The one randomised libsecp256k1 context of the process (internal to the Nostr layer).
//
// Created on first use under the static-initialisation lock and never changed afterwards, so
// concurrent signing, verification and ECDH through it are safe.
#pragma once

#include <secp256k1.h>

namespace tavrel::nostr::detail {

const secp256k1_context* secp_context();

}  // namespace tavrel::nostr::detail
