/*
 * Reads minisign public keys and signatures from base64 text and checks a package against them
 * with libsodium. The caller parses the key and the signature, feeds the package's bytes to a
 * PackageHash, and hands all three with the package's path to verify_signature. Parsing checks
 * only the layout; whether the signature belongs to the key and the package is decided in
 * verify_signature. Failures come back as message strings.
 */
#include "services/updater/minisign.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "infrastructure/base64.hpp"

namespace nimbrel::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their line ends; a final line feed leaves no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool sodium_ready() {
  // sodium_init returns 0 the first time, 1 when it is already set up and -1 on failure. The
  // static runs it once and keeps the answer.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_file) {
  auto file = base64::decode_strict(base64_file);
  if (!file)
    return fail(std::string("the update key is not base64"));
  const auto lines = lines_of(*file);
  // The count is tested first, so the index is valid; rfind with position 0 matches only at the
  // start of the line.
  if (lines.size() != 2 || lines[0].rfind(kUntrusted, 0) != 0)
    return fail(std::string("the update key is not a minisign public key"));
  auto key_line = base64::decode_strict(lines[1]);
  // Two bytes of algorithm, eight of key id and 32 of key make 42. This exact size is what keeps
  // the copies from offsets 2 and 10 in bounds.
  if (!key_line || key_line->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES ||
      key_line->compare(0, 2, "Ed") != 0)
    return fail(std::string("the update key is not a minisign public key"));
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), key_line->data() + 2, 8);
  std::memcpy(key.key.data(), key_line->data() + 10, key.key.size());
  return key;
}

Result<MinisignSignature, std::string> parse_signature(std::string_view base64_file) {
  const std::string malformed = "the update's signature is not a minisign signature";
  auto file = base64::decode_strict(base64_file);
  if (!file)
    return fail(malformed);
  const auto lines = lines_of(*file);
  // The four lines are comment, signature, trusted comment and global signature.
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return fail(malformed);
  auto sig_line = base64::decode_strict(lines[1]);
  auto global = base64::decode_strict(lines[3]);
  // The signature line is 2 + 8 + 64 = 74 bytes; the global signature is a bare 64 with no tag or
  // id.
  if (!sig_line || sig_line->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return fail(malformed);
  MinisignSignature sig;
  const std::string_view algorithm = std::string_view(*sig_line).substr(0, 2);
  // The two tags differ only in the case of the second letter, so the comparison must stay exact.
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm == "Ed") {
    sig.prehashed = false;
  } else {
    return fail(std::string("the update's signature uses an unknown algorithm"));
  }
  std::memcpy(sig.key_id.data(), sig_line->data() + 2, 8);
  std::memcpy(sig.signature.data(), sig_line->data() + 10, sig.signature.size());
  // Copied, because the lines are views into file, which ends with this function. The prefix is
  // left out, as the global signature does not cover it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), sig.global_signature.size());
  return sig;
}

PackageHash::PackageHash() {
  (void)sodium_ready();
  // Unkeyed, with 64 bytes of output. BLAKE2b mixes the output length into the hash, so finish
  // must ask for the same length.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void PackageHash::update(std::string_view bytes) {
  crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

// Ends the hash: call it once, after the last update, since the state is not set up again.
std::array<unsigned char, crypto_generichash_BYTES_MAX> PackageHash::finish() {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> out{};
  crypto_generichash_final(&state_, out.data(), out.size());
  return out;
}

Result<void, std::string> verify_signature(const MinisignPublicKey& key,
                                           const MinisignSignature& signature,
                                           const std::array<unsigned char, 64>& package_hash,
                                           const std::filesystem::path& package) {
  if (!sodium_ready())
    return fail(std::string("the signature library cannot be set up"));
  // Compared first so that a package signed with another key gets its own message instead of a
  // general mismatch.
  if (signature.key_id != key.key_id)
    return fail(std::string("the update is signed with another key"));
  const std::string mismatch = "the update's signature does not match the package";
  if (signature.prehashed) {
    if (crypto_sign_verify_detached(signature.signature.data(), package_hash.data(),
                                    package_hash.size(), key.key.data()) != 0)
      return fail(mismatch);
  } else {
    // The legacy algorithm signs the bytes themselves: map the file rather
    // than read it into memory.
    // Plain read: the update package, whose signature is what is checked.
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0)
        ::close(fd);
      return fail(std::string("the downloaded package cannot be read"));
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null pointer and is checked as zero
    // bytes at kEmpty. A mapping outlives its descriptor, which can be closed at once.
    void* data = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED)
      return fail(std::string("the downloaded package cannot be read"));
    static const unsigned char kEmpty = 0;
    const auto* bytes = data == nullptr ? &kEmpty : static_cast<const unsigned char*>(data);
    const int verified =
        crypto_sign_verify_detached(signature.signature.data(), bytes, size, key.key.data());
    // Unmapped before the result is judged, so both outcomes release it.
    if (data != nullptr)
      ::munmap(data, size);
    if (verified != 0)
      return fail(mismatch);
  }
  // The global signature covers the 64 raw signature bytes followed by the comment. The length is
  // given because those bytes may include zeros.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key.key.data()) != 0)
    return fail(std::string("the update's trusted comment does not match its signature"));
  return {};
}

}  // namespace nimbrel::updater
