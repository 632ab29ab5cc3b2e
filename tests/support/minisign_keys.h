// A minisign key pair made for the run with libsodium, and signatures in minisign's file
// format, so that the updater's checks are tested against real signatures.
#pragma once

#include <sodium.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

struct MinisignKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  unsigned char id[8];
};

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline MinisignKey make_minisign_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  MinisignKey k;
  crypto_sign_keypair(k.pk, k.sk);
  randombytes_buf(k.id, sizeof k.id);
  return k;
}

// Base64 of the public-key file, as the updater's "pubkey" setting holds it.
inline std::string minisign_pubkey(const MinisignKey& k) {
  std::string raw = "Ed" + std::string(reinterpret_cast<const char*>(k.id), 8) +
                    std::string(reinterpret_cast<const char*>(k.pk), sizeof k.pk);
  return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
}

// Base64 of a signature file over `data`: prehashed ("ED") unless `legacy`.
inline std::string minisign_sign(const MinisignKey& k, std::string_view data, bool legacy = false,
                                 std::string trusted = "timestamp:1 file:package") {
  unsigned char sig[crypto_sign_BYTES];
  if (legacy) {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), k.sk);
  } else {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, k.sk);
  }
  std::string sig_text(reinterpret_cast<const char*>(sig), sizeof sig);
  std::string line = std::string(legacy ? "Ed" : "ED") + std::string(reinterpret_cast<const char*>(k.id), 8) + sig_text;
  std::string comment_signed = sig_text + trusted;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(comment_signed.data()),
                       comment_signed.size(), k.sk);
  return b64("untrusted comment: signature from a test key\n" + b64(line) + "\ntrusted comment: " + trusted + "\n" +
             b64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n");
}

}  // namespace test_support
