#include "backend/signer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "backend/base64.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "json/json.hpp"

namespace tellwyn::backend {

namespace {

constexpr std::string_view kDecodeFailure = "not valid base64 or hex";

// Key generation draws on libsodium's random source, which sodium_init prepares; the static makes
// the one call thread-safe.
bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// kMaxIdentitySize bounds what is read as an identity file. A real one is about 150 bytes (a bare
// key text 44 to 88); 64 KiB leaves room for any hand-edited layout and extra members while a
// wrong path (a log, an image, a device) fails at once instead of being read into memory.
constexpr std::size_t kMaxIdentitySize = 64 << 10;

// readIdentityFile reads path, which must be a regular file of at most kMaxIdentitySize bytes.
// Failures read like "open <path>: <reason>" or "read <path>: <reason>", and a missing file
// carries Cause::kNotFound. The open never blocks (a FIFO at the path would wait for a writer),
// and the file's kind is checked before anything is read.
base::Result<std::string> readIdentityFile(const std::string& path) {
  auto content = base::ReadFile(path, {.maxSize = kMaxIdentitySize, .regularOnly = true});
  if (!content) return base::Fail(base::FileErrorText(content.error(), path));
  return std::move(*content);
}

// writeNewFile creates path with mode 0600 and writes data. It refuses an existing file and a
// symbolic link at path, so the key never lands on another file or a link's target. A file it
// created but could not fill is removed again: an empty identity would keep every later start
// from loading.
base::Status writeNewFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("open", path, errno));
  int err = base::WriteAll(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return base::Fail(base::ErrnoError("write", path, err));
  }
  return {};
}

// privateKeyFromJson gives the private_key member of an identity object, the way a decoder into
// a record with that single text field sees it: names matched regardless of letter case, the last
// match winning, null leaving the field as it was. Content that is no such object gives nothing.
std::optional<std::string> privateKeyFromJson(std::string_view content) {
  if (!json::Valid(content)) return std::nullopt;
  auto members = json::Members(content);
  if (!members) return std::nullopt;
  static constexpr std::string_view kFields[] = {"private_key"};
  std::string key;
  for (const json::Member& m : *members) {
    if (json::FieldIndex(m.name, kFields) != 0) continue;
    if (json::KindOf(m.value) == json::Kind::kNull) continue;
    auto text = json::DecodeText(m.value, "private_key");
    if (!text) return std::nullopt;
    key = std::move(*text);
  }
  return key;
}

std::string_view asChars(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Scrub zeroes what a text or a key array held when it goes out of scope, so that key material
// does not linger in freed memory where a core dump or a later allocation could show it.
template <class T>
struct Scrub {
  explicit Scrub(T& t) : held(t) {}
  T& held;
  Scrub(const Scrub&) = delete;
  Scrub& operator=(const Scrub&) = delete;
  ~Scrub() { sodium_memzero(held.data(), held.size()); }
};
template <class T>
Scrub(T&) -> Scrub<T>;

}  // namespace

namespace internal {

std::string canonical(std::string_view method, std::string_view path, std::string_view ts,
                      std::string_view body) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  std::string msg;
  // 43 base64 characters, and room for the NUL the encoder writes after them.
  msg.reserve(method.size() + path.size() + ts.size() + 3 + 44);
  msg.append(method).append("\n").append(path).append("\n").append(ts).append("\n");
  AppendBase64(msg, asChars(digest, sizeof digest), Base64Fill::kWithout);
  return msg;
}

base::Result<std::string> decodeKey(std::string_view text) {
  text = base::TrimSpace(text);
  if (auto bytes = Base64Decode(text, Base64Fill::kWith)) return std::move(*bytes);
  if (auto bytes = Base64Decode(text, Base64Fill::kWithout)) return std::move(*bytes);
  return base::Fail(std::string(kDecodeFailure));
}

base::Result<PrivateKey> toPrivateKey(std::string_view key, const std::string& path) {
  PrivateKey sk{};
  Scrub scrubKey{sk};
  if (key.size() == crypto_sign_SEEDBYTES) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(pk, sk.data(), reinterpret_cast<const unsigned char*>(key.data()));
    return sk;
  }
  if (key.size() == sk.size()) {
    std::memcpy(sk.data(), key.data(), sk.size());
    return sk;
  }
  return base::Fail(
      fmt::format("managed adapter: identity {}: unexpected key length {}", path, key.size()));
}

base::Result<PrivateKey> createIdentity(const std::string& path) {
  static_assert(crypto_sign_SECRETKEYBYTES == sizeof(PrivateKey));
  if (!sodiumReady()) {
    return base::Fail("managed adapter: generate identity: random source unavailable");
  }
  PrivateKey sk{};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  if (crypto_sign_keypair(pk, sk.data()) != 0) {
    return base::Fail("managed adapter: generate identity: key generation failed");
  }

  Scrub scrubKey{sk};
  std::string keyText = Base64Encode(asChars(sk.data(), sk.size()), Base64Fill::kWith);
  Scrub scrubText{keyText};
  // Room for everything up front: a buffer that grows leaves copies of the key behind.
  std::string object;
  object.reserve(256);
  Scrub scrubObject{object};
  object.append("{\"private_key\":");
  json::AppendString(object, keyText);
  object.append(",\"public_key\":");
  json::AppendString(object, Base64Encode(asChars(pk, sizeof pk), Base64Fill::kWith));
  object.append("}");
  std::string file;
  file.reserve(object.size() * 2);
  Scrub scrubFile{file};
  if (auto st = json::AppendIndent(file, object, "  "); !st) return base::Fail(st.error());
  file.push_back('\n');

  if (auto st = writeNewFile(path, file); !st) {
    return base::Fail(
        base::Wrap(fmt::format("managed adapter: persist identity {}", path), st.error()));
  }
  return sk;
}

base::Result<PrivateKey> loadIdentity(const std::string& path) {
  if (path.empty()) {
    return base::Fail("managed adapter: --identity is required (the daemon supplies it)");
  }
  auto content = readIdentityFile(path);
  if (!content) {
    if (content.error().Is(base::Cause::kNotFound)) return createIdentity(path);
    return base::Fail(
        base::Wrap(fmt::format("managed adapter: read identity {}", path), content.error()));
  }
  Scrub scrubContent{*content};

  auto member = privateKeyFromJson(*content);
  std::string noMember;
  Scrub scrubMember{member ? *member : noMember};
  const bool fromMember = member && !member->empty();
  auto bytes = decodeKey(fromMember ? std::string_view(*member) : std::string_view(*content));
  if (!bytes) {
    return base::Fail(base::Wrap(
        fmt::format("managed adapter: identity {}{}", path, fromMember ? ": private_key" : ""),
        bytes.error()));
  }
  Scrub scrubBytes{*bytes};
  return toPrivateKey(*bytes, path);
}

}  // namespace internal

std::optional<std::string> IdentityExposure(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 044) == 0) return std::nullopt;
  return fmt::format(
      "identity {} is readable by group or others (mode {:04o}): anyone who can read it can act "
      "as this app; chmod 600 it",
      path, st.st_mode & 07777);
}

base::Result<Signer> NewSigner(const std::string& path) {
  auto sk = internal::loadIdentity(path);
  if (!sk) return base::Fail(sk.error());
  Scrub scrubLoaded{*sk};
  if (!sodiumReady()) return base::Fail("managed adapter: libsodium could not be initialised");
  // Shared, read-only key material: every copy of the Signer points at the same bytes, which
  // live in locked pages between guard pages (never swapped out, wiped when freed) and are
  // read-only once written.
  auto* guarded = static_cast<unsigned char*>(sodium_malloc(sizeof(PrivateKey)));
  if (guarded == nullptr) return base::Fail("managed adapter: no memory for the key");
  std::memcpy(guarded, sk->data(), sizeof(PrivateKey));
  sodium_mprotect_readonly(guarded);
  std::shared_ptr<const unsigned char> key(
      guarded, [](const unsigned char* p) { sodium_free(const_cast<unsigned char*>(p)); });
  std::string caller = Base64Encode(asChars(key.get() + 32, 32), Base64Fill::kWithout);
  return Signer([key, caller = std::move(caller)](std::string_view method, std::string_view path,
                                                  std::string_view body) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string ts =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    const std::string msg = internal::canonical(method, path, ts, body);
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), key.get());
    return std::map<std::string, std::string>{
        {"X-Karvo-Caller", caller},
        {"X-Karvo-Timestamp", ts},
        {"X-Karvo-Signature", Base64Encode(asChars(sig, sizeof sig), Base64Fill::kWithout)},
    };
  });
}

}  // namespace tellwyn::backend
