// The device key store of a key folder and the operations that use the device
// key pair: reading the key texts and the certificate, creating and rotating
// the store, signing with a key text, encrypting for the device public key and
// decrypting the secrets that pages encrypt for it, and the digest of data to
// be signed.
//
// The store is five files in one folder:
//   "device.priv"          base64 of the PKCS#1 RSAPrivateKey DER      (0600)
//   "device.pub"           base64 of the SubjectPublicKeyInfo DER      (0644)
//   "device_der.priv"      the same RSAPrivateKey DER, raw             (0600)
//   "device_der.pub"       the same SubjectPublicKeyInfo DER, raw      (0644)
//   "device_x509_der.pub"  base64 of the self-signed certificate DER   (0644)
// Base64 here is the standard alphabet with canonical "=" padding, one line,
// nothing else; it is decoded strictly.
//
// One process-wide reader/writer lock covers the key files: the readers below
// take it shared; a rotation writes the new files beside the old ones first and
// then, holding it exclusively, renames all five into place and replaces the
// cached device key (text and parsed key in one record, device_signer.hpp)
// and the public key and certificate texts held in memory. A reader
// therefore sees either the whole old store or the whole new one, and the
// cached keys always belong to the files on disk. Rotations run one at a time.
//
// Key texts and decrypted values are never logged.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <optional>

#include "commons/exceptions/vrk_error.hpp"
#include "core/secret.hpp"
#include "security/device_key_files.hpp"
#include "security/device_signer.hpp"

namespace vrk::security {

// The decrypted secret of a page; its buffer is wiped when it goes.
using SecretText = vrk::core::SecretString;

struct X509Deleter {
    void operator()(X509* cert) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// ---- key store ---------------------------------------------------------------

// Creates the store with `rotate_device_cert` when `has_device_certs` is false
// for `folder`; otherwise does nothing. Threads that find the store missing at
// the same time create it once. The error is that of the rotation.
vrk::Result<void> init_device_keys(const std::filesystem::path& folder);

// The text of "device.pub" in `folder`, unchanged (not trimmed), read afresh on
// every call after `init_device_keys`, and kept in memory for
// `cached_device_pub_key`. ConfigurationError when the store is missing and
// cannot be created, or as `read_device_key_file`.
vrk::Result<std::string> get_device_pub_key(const std::filesystem::path& folder);

// The "device.pub" text of `folder` held in memory: the one this process last
// read with `get_device_pub_key` or wrote with a rotation. Nothing when the
// memory holds another folder's text or none. Reads no file, so a worker
// thread may call it.
std::optional<std::string> cached_device_pub_key(const std::filesystem::path& folder);

// The base64 text of the certificate DER, "device_x509_der.pub" in `folder`,
// with the errors of `get_device_pub_key`. The text is kept in memory with
// its file held open: while the name leads to that file and it still holds
// the text (a status call and a read of the held file, nothing opened), the
// text answers; a rotation puts the new text and file in memory with the
// files; a file removed, replaced or written by another hand is read again
// (or its error answered), and the store made first when it is missing.
vrk::Result<std::string> get_device_x509_cert(const std::filesystem::path& folder);

// The certificate text of `folder` held in memory (as above), checked against
// nothing: the one this process last read or wrote. Reads no file. Nothing
// when the memory holds another folder's text or none.
std::optional<std::string> cached_device_x509_cert(const std::filesystem::path& folder);

// The self-signed certificate of `key_pair` (subject key and signing key):
// X.509 v3, serial number 0, subject = issuer = commonName of the device
// identifier as UTF8String, notBefore one day and notAfter 366 days after now,
// keyUsage (digitalSignature, keyEncipherment, dataEncipherment, keyAgreement)
// and then extKeyUsage (clientAuth, codeSigning, serverAuth), neither critical,
// signed with sha256WithRSAEncryption. nullptr when OpenSSL fails.
X509Ptr create_x509_cert(EVP_PKEY* key_pair);

// Generates a new 2048-bit RSA key pair (exponent 65537) and its certificate
// and replaces the whole store of `folder`, the cached device key and the
// public key text held in memory. All five
// new files are written beside the old ones before any is renamed into place;
// on any failure (key generation, a folder that is missing or not writable, a
// key file in the way) the previous store and cached key are kept whole, no
// temporary file is left, and InitialisationError is answered.
vrk::Result<void> rotate_device_cert(const std::filesystem::path& folder);

// ---- device-key cryptography -------------------------------------------------

// Encrypts `plaintext` for the public key of `folder` (RSAES-PKCS1-v1_5; the
// store is created first when it is absent) and answers the base64 of the
// k-byte ciphertext (344 characters for the 2048-bit key). The public key
// cannot be read: KeystoreMissingError. A "device.pub" that is not an RSA
// public key, or a plaintext longer than k - 11 bytes (245 for 2048 bits):
// EncryptionError.
vrk::Result<std::string> device_pub_key_encrypt(std::string_view plaintext,
                                                const std::filesystem::path& folder);

// Signs `message` with SHA-256 under the default scheme of the key given as
// key text (RSASSA-PKCS1-v1_5 for an RSA key) and answers the signature in
// standard base64. A key text that is not canonical base64 of a DER private
// key (PKCS#1 or PKCS#8), or a failing signing step: EncryptionError.
vrk::Result<std::string> device_sign_private_key_raw(std::string_view message,
                                                     std::string_view key_text);

// Decrypts the standard base64 of an RSAES-PKCS1-v1_5 ciphertext made for the
// device public key with the private key of `folder`, and answers the UTF-8
// plaintext without its leading and trailing NUL characters.
// The private key cannot be read: KeystoreMissingError. Ciphertext not
// canonical base64, a key text that does not load as an RSA private key, a
// failed decryption (no implicit rejection), or a plaintext that is not
// UTF-8: DecryptionError.
vrk::Result<SecretText> device_priv_key_decrypt(std::string_view encrypted_b64,
                                                const std::filesystem::path& folder);

enum class DigestAlgorithm { Sha256, Sha384, Sha512 };

// The digest named by `name`, matched exactly (case-sensitive, untrimmed):
// "sha256", "sha2_256", "sha3_256" -> SHA-256; "sha384", "sha2_384",
// "sha3_384" -> SHA-384; "sha512", "sha2_512", "sha3_512" -> SHA-512; any
// other name -> SHA-256. The "sha3_" names select SHA-2 of that length.
DigestAlgorithm map_algorithm(std::string_view name);

// The base64 of the digest that `map_algorithm(algorithm)` selects over `data`
// (44, 64 or 88 characters).
std::string base64_encode_and_digest_data(std::string_view algorithm, std::string_view data);

}  // namespace vrk::security
