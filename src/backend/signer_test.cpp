/*
 * Runs the key decoding, the identity file handling and the signer against fixed vectors and real
 * files in temporary directories. The identity table gives each case a fresh directory, lets its
 * setup function prepare the path, calls loadIdentity, and then compares either the key or the
 * exact error text. Signer tests go through a fixture that loads TEST 1's seed from a file and
 * derives the same key separately, so returned headers are checked against an independently built
 * message. The TEST 1 constants tie these parts together: the hex, base64 and public key forms
 * must stay in step.
 */
#include "backend/signer.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/base64.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"

using ::tellwyn::testing::HasErrorText;
using ::tellwyn::testing::IsOk;

namespace tellwyn::backend {
namespace {

namespace fs = std::filesystem;

// Half as many bytes as digits are reserved, then the string is cut to the count sodium reports.
// An odd digit count or a character that is not hex fails the expectation. It is EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string fromHex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  size_t n = 0;
  EXPECT_EQ(sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                           hex.size(), nullptr, &n, nullptr),
            0);
  out.resize(n);
  return out;
}

// The range must lie inside the 64 bytes, as nothing here checks it: 0 and 32 select the seed, 32
// and 32 the public key.
std::string bytes(const PrivateKey& k, size_t from, size_t len) {
  return std::string(reinterpret_cast<const char*>(k.data()) + from, len);
}

// The pointer is good only while s lives and is not modified, so a temporary may be passed only
// within the one call that uses it.
const unsigned char* u(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// RFC 8032, section 7.1.
struct Rfc8032Vector {
  const char* name;
  const char* seed;
  const char* publicKey;
  // Hex like the other fields; it may be empty, which means signing a message of zero bytes.
  const char* message;
  const char* signature;
};

// The messages are 0, 1, 2 and 64 bytes long, so the empty message is covered as well as short and
// longer ones.
const Rfc8032Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431"
     "e0303dca179c138ac17ad9bef1177331a704"},
};

// Seed expansion and signing must reproduce RFC 8032 bit for bit; the broker verifies with any
// conforming implementation.
TEST(Signing, Rfc8032Vectors) {
  for (const Rfc8032Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    // A bare 32-byte seed makes toPrivateKey work out the public half itself, which the two checks
    // below compare separately. The path argument serves only for error text.
    auto key = internal::toPrivateKey(fromHex(v.seed), "unused");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(bytes(*key, 0, 32), fromHex(v.seed));
    EXPECT_EQ(bytes(*key, 32, 32), fromHex(v.publicKey));
    const std::string msg = fromHex(v.message);
    std::string sig(crypto_sign_BYTES, '\0');
    // sodium's secret key is the seed followed by the public key, the same layout as PrivateKey,
    // so the array is passed directly. The length pointer may be null because a signature has a
    // fixed size.
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, u(msg), msg.size(),
                         key->data());
    EXPECT_EQ(sig, fromHex(v.signature));
  }
}

// Pins the exact bytes that get signed: the blank in the path stays unescaped, no line feed
// follows the last line, and the digest is SHA-256 in base64 without fill, 43 characters for 32
// bytes. An empty body still gets a digest line.
TEST(Canonical, LinesAndEmptyBodyDigest) {
  EXPECT_EQ(internal::canonical("GET", "/v1/agents/a 1", "1700000000", ""),
            "GET\n/v1/agents/a 1\n1700000000\n47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(internal::canonical("POST", "/base/v1/messages", "1700000001",
                                R"({"to":"+15550100","text":"hi"})"),
            "POST\n/base/v1/messages\n1700000001\n6qulNAN/fPOUqG735J50aX9HKT+DXF6Rnu6WrecxDgM");
}

using ::tellwyn::testing::TempDir;

// The stream is a temporary, so it is flushed and closed when the statement ends and the file can
// be read straight afterwards.
void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

// readFile reads a regular file; anything else (a FIFO would block, a device never end) is nullopt.
std::optional<std::string> readFile(const fs::path& p) {
  std::error_code ec;
  // The check follows symlinks, so a link to a device is judged by the device. With the error code
  // overload a missing path gives false instead of throwing.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // An empty file yields an empty string, not nullopt, so callers can tell it from a file that is
  // absent.
  ss << in.rdbuf();
  return ss.str();
}

constexpr char kSeed1Hex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPub1Hex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Does not belong to kSeed1, so finding it in a loaded key proves that the second half was read
// from the file and not derived.
constexpr char kPub2Hex[] = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// The same 32 bytes as kSeed1Hex: 44 characters with the fill, 43 without it in kSeed1Raw.
constexpr char kSeed1[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr char kSeed1Raw[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
// kSeed1 with the two spare bits of its last character set.
constexpr char kSeed1SpareBits[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2D=";
// Seed of TEST 1 followed by the public key of TEST 2: a 64-byte key is taken as it stands.
constexpr char kMismatchedKey[] =
    "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A9QBfD6EOJWpK3CqdNG368nJgszy7ElozAzVXxKvRmDA==";

// The value is inserted without escaping, so callers must write JSON escapes themselves, such as a
// backslash followed by n for a line break.
std::string json(const std::string& privateKey) {
  return "{\"private_key\": \"" + privateKey + "\"}\n";
}

// Checks the file a first start writes: four lines, mode 0600, and a key pair that belongs
// together; then that a second start reads the same key and caller.
void checkCreatedIdentity(const fs::path& path, const PrivateKey& key) {
  auto content = readFile(path);
  ASSERT_TRUE(content.has_value());
  const std::string& c = *content;
  const std::string head = "{\n  \"private_key\": \"";
  const std::string mid = "\",\n  \"public_key\": \"";
  const std::string tail = "\"\n}\n";
  // 64 key bytes take 88 base64 characters with fill and 32 take 44. The fixed offsets below rely
  // on this size, so a mismatch has to stop the helper here.
  ASSERT_EQ(c.size(), head.size() + 88 + mid.size() + 44 + tail.size()) << c;
  EXPECT_EQ(c.substr(0, head.size()), head);
  EXPECT_EQ(c.substr(head.size() + 88, mid.size()), mid);
  EXPECT_EQ(c.substr(c.size() - tail.size()), tail);
  auto priv = Base64Decode(c.substr(head.size(), 88), Base64Fill::kWith);
  auto pub = Base64Decode(c.substr(head.size() + 88 + mid.size(), 44), Base64Fill::kWith);
  ASSERT_TRUE(priv && pub);
  ASSERT_EQ(priv->size(), 64u);
  // The private_key value carries the public key in its last 32 bytes, and the separate public_key
  // member must repeat it.
  EXPECT_EQ(priv->substr(32), *pub);
  EXPECT_EQ(*priv, bytes(key, 0, 64));
  // The public half belongs to the seed.
  auto derived = internal::toPrivateKey(priv->substr(0, 32), path.string());
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(bytes(*derived, 32, 32), *pub);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so any of those
  // being set would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto again = internal::loadIdentity(path.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, key);
  auto s1 = NewSigner(path.string());
  auto s2 = NewSigner(path.string());
  ASSERT_TRUE(s1 && s2);
  // Only the caller header is compared, since the timestamp, and with it the signature, may differ
  // between two calls.
  EXPECT_EQ((*s1)("GET", "/v1/x", "").at("X-Karvo-Caller"),
            (*s2)("GET", "/v1/x", "").at("X-Karvo-Caller"));
  // The header leaves out the fill, whereas the file's public_key has it: 43 characters against
  // 44.
  EXPECT_EQ((*s1)("GET", "/v1/x", "").at("X-Karvo-Caller"),
            Base64Encode(*pub, Base64Fill::kWithout));
  EXPECT_EQ(readFile(path), content) << "a later start must not rewrite the file";
}

// One row of the identity table. wantError decides the branch: with text, the load must fail with
// it and checkAfterError may run; when empty, the load must succeed and wantPublicHex and check
// apply if set.
struct IdentityCase {
  std::string name;
  // Prepares the directory and returns the identity path to load.
  std::function<fs::path(const fs::path& dir)> setup;
  std::string wantError;      // "{path}" stands for the identity path; empty: success expected
  std::string wantPublicHex;  // expected last 32 bytes of the key, if fixed by the file
  std::function<void(const fs::path& path, const PrivateKey&)> check;
  // Gets the directory rather than the identity path, so it can look for things that must not have
  // been created beside it.
  std::function<void(const fs::path& dir)> checkAfterError;
};

// wantError stays empty, which is what marks the row as an expected success.
IdentityCase loads(std::string name, std::function<fs::path(const fs::path&)> setup,
                   std::string publicHex) {
  IdentityCase c;
  c.name = std::move(name);
  c.setup = std::move(setup);
  c.wantPublicHex = std::move(publicHex);
  return c;
}

// Without a checkAfterError the member is an empty function, which the loop tests for before
// calling.
IdentityCase fails(std::string name, std::function<fs::path(const fs::path&)> setup,
                   std::string error,
                   std::function<void(const fs::path& dir)> checkAfterError = nullptr) {
  IdentityCase c;
  c.name = std::move(name);
  c.setup = std::move(setup);
  c.wantError = std::move(error);
  c.checkAfterError = std::move(checkAfterError);
  return c;
}

// The content is captured by value because the returned function runs later, when the temporary
// strings used to build the table are gone.
std::function<fs::path(const fs::path&)> fileWith(std::string content) {
  return [content](const fs::path& dir) {
    writeFile(dir / "identity.json", content);
    return dir / "identity.json";
  };
}

// Writes nothing, so loading this path has to take the creation route.
fs::path noFile(const fs::path& dir) { return dir / "identity.json"; }

TEST(LoadIdentity, Table) {
  // Filled in by hand because loads has no parameter for a check function.
  IdentityCase created;
  created.name = "no file: created";
  created.setup = noFile;
  created.check = checkCreatedIdentity;

  // Error text shows which route was taken: a bad private_key string is reported with
  // "private_key:", while content without a usable member is decoded as a whole and reported
  // without it. Length 48 comes from 64 base64 characters at 6 bits each, so 64 hex digits are not
  // taken for a 32-byte seed. An empty file counts as a key of length 0, not as a missing file.
  // The two size cases sit at 65536 bytes and one byte more.
  const IdentityCase cases[] = {
      created,
      loads("seed with fill and line feed", fileWith(std::string(kSeed1) + "\n"), kPub1Hex),
      loads("seed without fill and line feed", fileWith(std::string(kSeed1Raw) + "\n"), kPub1Hex),
      loads("seed with surrounding blanks and no-break space",
            fileWith(std::string("\t \xc2\xa0") + kSeed1 + " \r\n\n"), kPub1Hex),
      loads(
          "json private_key with seed, public_key ignored",
          fileWith(std::string("{\n  \"private_key\": \"") + kSeed1 +
                   "\",\n  \"public_key\": \"PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=\"\n}\n"),
          kPub1Hex),
      loads("json member name in another letter case, other members ignored",
            fileWith(std::string("{\"note\": 1, \"Private_KEY\": \"") + kSeed1Raw + "\"}"),
            kPub1Hex),
      loads("json last matching member wins",
            fileWith(std::string("{\"private_key\": \"!!\", \"PRIVATE_KEY\": \"") + kSeed1 + "\"}"),
            kPub1Hex),
      loads("64-byte key taken unchanged, halves not compared", fileWith(json(kMismatchedKey)),
            kPub2Hex),
      fails("empty private_key falls back to whole content", fileWith("{\"private_key\": \"\"}"),
            "managed adapter: identity {path}: not valid base64 or hex"),
      fails("private_key of another kind falls back to whole content",
            fileWith(std::string("{\"private_key\": 5, \"k\": \"") + kSeed1 + "\"}"),
            "managed adapter: identity {path}: not valid base64 or hex"),
      fails("json array falls back to whole content", fileWith(std::string("[\"") + kSeed1 + "\"]"),
            "managed adapter: identity {path}: not valid base64 or hex"),
      fails("undecodable private_key", fileWith(json("not*base64")),
            "managed adapter: identity {path}: private_key: not valid base64 or hex"),
      fails("private_key of 48 bytes", fileWith(json(std::string(64, 'A'))),
            "managed adapter: identity {path}: unexpected key length 48"),
      fails("64 hex digits read as base64", fileWith(std::string(kSeed1Hex) + "\n"),
            "managed adapter: identity {path}: unexpected key length 48"),
      fails("empty file", fileWith(""),
            "managed adapter: identity {path}: unexpected key length 0"),
      fails("blank private_key", fileWith(json("  \\t ")),
            "managed adapter: identity {path}: unexpected key length 0"),
      fails(
          "missing directory: nothing made",
          [](const fs::path& dir) { return dir / "missing" / "identity.json"; },
          "managed adapter: persist identity {path}: open {path}: no such file or directory",
          [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "missing")); }),
      fails(
          "symlink to a missing file: target not created",
          [](const fs::path& dir) {
            // The link dangles, so there is nothing to read and creation is tried; it must stop at
            // the existing link instead of writing through it.
            fs::create_symlink(dir / "target.json", dir / "identity.json");
            return dir / "identity.json";
          },
          "managed adapter: persist identity {path}: open {path}: file exists",
          [](const fs::path& dir) {
            // symlink_status does not follow links, so anything at all at the target's name would
            // be noticed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target.json")));
            EXPECT_TRUE(fs::is_symlink(dir / "identity.json"));
          }),
      fails(
          "directory at the path",
          [](const fs::path& dir) {
            fs::create_directory(dir / "identity.json");
            return dir / "identity.json";
          },
          "managed adapter: read identity {path}: read {path}: is a directory"),
      fails(
          "fifo at the path: refused without waiting for a writer",
          [](const fs::path& dir) {
            // A plain blocking open for reading would wait for a writer that never comes, so a
            // regression here hangs the test rather than failing it.
            EXPECT_EQ(::mkfifo((dir / "identity.json").c_str(), 0600), 0);
            return dir / "identity.json";
          },
          "managed adapter: read identity {path}: read {path}: not a regular file"),
      fails(
          "endless device at the path",
          [](const fs::path& dir) {
            // Reading this to the end would never finish, so the load must refuse it before
            // trying.
            fs::create_symlink("/dev/zero", dir / "identity.json");
            return dir / "identity.json";
          },
          "managed adapter: read identity {path}: read {path}: not a regular file"),
      fails("file over 64 KiB",
            fileWith(std::string(kSeed1) + std::string((64 << 10) + 1 - std::strlen(kSeed1), '\n')),
            "managed adapter: read identity {path}: read {path}: file too large"),
      loads("file of exactly 64 KiB, mostly blank",
            fileWith(std::string(kSeed1) + std::string((64 << 10) - std::strlen(kSeed1), '\n')),
            kPub1Hex),
      loads("line breaks inside the base64",
            fileWith(std::string(kSeed1).insert(20, "\r\n").insert(5, "\n")), kPub1Hex),
      loads("line breaks inside a json private_key",
            fileWith(json(std::string(kSeed1Raw).insert(30, "\\r\\n"))), kPub1Hex),
      loads("non-zero spare bits accepted", fileWith(std::string(kSeed1SpareBits) + "\n"),
            kPub1Hex),
  };

  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case lets every row use the same file name without seeing what another
    // row left behind.
    TempDir tmp;
    const fs::path path = c.setup(tmp.path());
    // Nullopt for a missing file, a directory, a FIFO or a device; the comparison at the end of
    // the loop is then skipped.
    const auto before = readFile(path);
    auto key = internal::loadIdentity(path.string());
    if (!c.wantError.empty()) {
      std::string want = c.wantError;
      // Replaces every occurrence, since some messages name the path twice, as in "persist
      // identity {path}: open {path}: file exists". The 6 is the length of the placeholder.
      for (size_t at; (at = want.find("{path}")) != std::string::npos;) {
        want.replace(at, 6, path.string());
      }
      EXPECT_THAT(key, HasErrorText(want));
      if (c.checkAfterError) c.checkAfterError(tmp.path());
      // The same failure reaches start-up through NewSigner unchanged.
      auto signer = NewSigner(path.string());
      // This is a second load of the same path, so it also shows that the first failure left
      // nothing behind that changes the outcome.
      EXPECT_THAT(signer, HasErrorText(want));
    } else {
      ASSERT_THAT(key, IsOk());
      if (!c.wantPublicHex.empty()) {
        EXPECT_EQ(bytes(*key, 32, 32), fromHex(c.wantPublicHex));
      }
      if (c.check) c.check(path, *key);
    }
    if (before) {
      EXPECT_EQ(readFile(path), before) << "loading must not change the file";
    }
  }
}

// An empty path is refused with a message about the flag, before it can be treated as a missing
// file to create.
TEST(LoadIdentity, EmptyPath) {
  auto key = internal::loadIdentity("");
  EXPECT_THAT(key,
              HasErrorText("managed adapter: --identity is required (the daemon supplies it)"));
}

// "TQ" carries 12 bits, of which the first 8 are 0x4D, the letter M. Full fill and no fill are
// both accepted, but "TQ=" is neither. The error names no path here; the longer messages in the
// table above add it.
TEST(DecodeKey, TrimsAndFallsBackToNoFill) {
  EXPECT_EQ(internal::decodeKey(" TQ==\n"), "M");
  EXPECT_EQ(internal::decodeKey("\tTQ "), "M");
  auto bad = internal::decodeKey("TQ=");
  EXPECT_THAT(bad, HasErrorText("not valid base64 or hex"));
}

// 33 bytes is one more than a seed and far short of a full 64-byte key, so neither accepted length
// fits.
TEST(ToPrivateKey, LengthError) {
  auto key = internal::toPrivateKey(std::string(33, 'x'), "/some/identity");
  EXPECT_THAT(key,
              HasErrorText("managed adapter: identity /some/identity: unexpected key length 33"));
}

class SignerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests may use signer_ and key_
  // without checking them.
  void SetUp() override {
    writeFile(tmp_.Path("identity"), std::string(kSeed1) + "\n");
    auto s = NewSigner(tmp_.Path("identity"));
    ASSERT_THAT(s, IsOk());
    // The copy outlives the local result and keeps the signer's key memory in place for the whole
    // test.
    signer_ = *s;
    // Built from the hex form, not from the file, so the checks do not depend on the signer having
    // loaded the right key.
    auto key = internal::toPrivateKey(fromHex(kSeed1Hex), "unused");
    ASSERT_TRUE(key.has_value());
    key_ = *key;
  }

  // Whole seconds, rounded down. Tests take one reading before signing and one after, and the
  // header's timestamp must lie between them, both ends included.
  static long long Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Checks one header set against a message built here, not by canonical().
  void CheckHeaders(const std::map<std::string, std::string>& h, const std::string& method,
                    const std::string& path, const std::string& bodyDigest, long long lo,
                    long long hi) {
    ASSERT_EQ(h.size(), 3u);
    // This is kPub1Hex in base64 without fill.
    EXPECT_EQ(h.at("X-Karvo-Caller"), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo");
    const std::string& ts = h.at("X-Karvo-Timestamp");
    // Must stop on an empty value, because the first character is read below.
    ASSERT_FALSE(ts.empty());
    EXPECT_EQ(ts.find_first_not_of("0123456789"), std::string::npos) << ts;
    EXPECT_NE(ts[0], '0');
    const long long t = std::stoll(ts);
    EXPECT_GE(t, lo);
    EXPECT_LE(t, hi);

    const std::string& sigText = h.at("X-Karvo-Signature");
    // 64 bytes are 512 bits, which take 86 base64 characters when the fill is left out.
    ASSERT_EQ(sigText.size(), 86u);
    auto sig = Base64Decode(sigText, Base64Fill::kWithout);
    ASSERT_TRUE(sig.has_value());
    ASSERT_EQ(sig->size(), 64u);
    // The timestamp comes from the header itself, so this also proves that the time sent is the
    // time that was signed.
    const std::string msg = method + "\n" + path + "\n" + ts + "\n" + bodyDigest;
    // The public half starts at byte 32 of the key.
    EXPECT_EQ(crypto_sign_verify_detached(u(*sig), u(msg), msg.size(), key_.data() + 32), 0);
    // Ed25519 is deterministic: the same message signed here gives the same bytes.
    std::string want(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(want.data()), nullptr, u(msg), msg.size(),
                         key_.data());
    EXPECT_EQ(*sig, want);
  }

  TempDir tmp_;
  Signer signer_;
  PrivateKey key_{};
};

TEST_F(SignerTest, GetSignsEmptyBodyDigest) {
  const long long lo = Now();
  auto h = signer_("GET", "/v1/agents/a1", "");
  // The upper bound is read in a statement after the signing call, so it cannot be earlier than
  // the timestamp.
  CheckHeaders(h, "GET", "/v1/agents/a1", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", lo, Now());
}

// The digest is the one expected in the canonical test for the same JSON text, so a changed body
// needs a new value in both places.
TEST_F(SignerTest, PostSignsBodyDigest) {
  const long long lo = Now();
  auto h = signer_("POST", "/v1/messages", R"({"to":"+15550100","text":"hi"})");
  CheckHeaders(h, "POST", "/v1/messages", "6qulNAN/fPOUqG735J50aX9HKT+DXF6Rnu6WrecxDgM", lo, Now());
}

// Eight threads make 50 calls each on one shared Signer. Every thread signs its own path, so state
// mixed up between calls would give a signature that fails verification.
TEST_F(SignerTest, ConcurrentCallers) {
  const long long lo = Now();
  // Sized before the threads start, so the elements never move and each thread can write its own
  // slot without a lock.
  std::vector<std::map<std::string, std::string>> results(8);
  {
    // The jthreads join when the vector goes at the end of the inner block, so all the results are
    // complete before they are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, i] {
        // Each call overwrites the slot, so only the headers of a thread's last call are checked.
        for (int k = 0; k < 50; ++k) results[i] = signer_("PUT", "/v1/t/" + std::to_string(i), "");
      });
    }
  }
  // Read after the join, so it bounds every timestamp from all the threads.
  const long long hi = Now();
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    CheckHeaders(results[i], "PUT", "/v1/t/" + std::to_string(i),
                 "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", lo, hi);
  }
}

}  // namespace
}  // namespace tellwyn::backend
