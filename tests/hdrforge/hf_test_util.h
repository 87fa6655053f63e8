// Helpers of the hdrforge tests: scratch folders, files, output capture, running the
// built program as a process, and OpenSSL's command line as an independent peer for RSA
// keys and RSASSA-PSS signatures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hftest {

using bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed with its content.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

bytes read_file(const std::string& path);
void write_file(const std::string& path, const bytes& data);
void write_text(const std::string& path, const std::string& text);
std::string read_text(const std::string& path);
bool file_exists(const std::string& path);
// Names in a folder (without "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string& path);

bytes slice(const bytes& b, size_t off, size_t len);
std::string hex(const bytes& b);
bytes from_hex(const std::string& h);

// Standard output and standard error written while `fn` runs (file-descriptor level).
struct captured {
  std::string out;
  std::string err;
};
captured capture(const std::function<void()>& fn);

// Runs the program `argv[0]` with `argv` in folder `cwd`; `env` entries ("NAME=value")
// are added to the environment. `file_size_limit` > 0 caps the size of files it writes
// (writes beyond it fail with EFBIG).
struct run_result {
  int status = -1;  // 8-bit exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};
run_result run(const std::vector<std::string>& argv, const std::string& cwd,
               const std::vector<std::string>& env = {}, long file_size_limit = 0);

// Runs `fn` in a child process and returns its result (0 to 255) with what it wrote to
// standard output and standard error. When the tests run as root the child first becomes
// the unprivileged user "nobody" (uid and gid 65534), so that file permission bits apply
// to it as they do to an ordinary user; folders it must write to need to allow that.
run_result run_unprivileged(const std::function<int()>& fn);

// The usage text of hdrforge started as `program`, written out independently of the tool.
std::string expected_usage(const std::string& program);

// Runs a shell command line; returns its exit status and standard output.
std::pair<int, std::string> shell(const std::string& cmd);

// RSA private keys made with the openssl command line, generated once per build folder.
// Kinds: "rsa2048" (PKCS#8 PEM), "rsa2048_pkcs1" (traditional PEM), "rsa2048_der",
// "rsa2048_b" (a second key), "rsa3072", "rsa2048_e3" (public exponent 3),
// "rsa2048_enc" (PEM encrypted with a password), "ec256".
std::string key_path(const std::string& kind);
// The public key of `private_key_path` as PEM, written beside it.
std::string public_key_path(const std::string& private_key_path);

// Verifies a 256-byte RSASSA-PSS signature (SHA-256, MGF1-SHA-256, salt 32) over `data`
// with `openssl dgst -sha256` and `openssl pkeyutl -verify`.
bool openssl_pss_verify(const std::string& private_key_path, const bytes& data, const bytes& sig);

// Modulus of a key as big-endian bytes, from `openssl rsa -modulus`.
bytes openssl_modulus(const std::string& private_key_path);

// SHA-256 from `openssl dgst -sha256`.
bytes openssl_sha256(const bytes& data);

// AES-128 from `openssl enc -nopad` (ECB, or CBC with an initial value).
bytes openssl_aes_ecb(const bytes& key, const bytes& data);
bytes openssl_aes_cbc(const bytes& key, const bytes& iv, const bytes& data);

// The reversed-block convention, computed with OpenSSL: every 16-byte block reversed,
// E(K, B) = rev(AES(rev K, rev B)), CBC over E, and the one-block CMAC over E
// (L = E(K, 0), K1 = L doubled with byte 0 most significant, T = E(K, M xor K1)).
bytes rev16(bytes b);
bytes ref_e(const bytes& key, const bytes& block);
bytes ref_cbc_e(const bytes& key, const bytes& iv, const bytes& data);
bytes ref_cmac_e(const bytes& key, const bytes& msg);
bytes xor_bytes(const bytes& a, const bytes& b);

// The development device constants shipped in samples/, read here on their own.
struct dev_constants {
  bytes scek, vtxconst, oemconst, deck_wrap_iv;
};
std::string dev_constants_path();
dev_constants read_dev_constants();
// The warning hdrforge prints (standard error) when the constants file at `path` holds
// the development values.
std::string development_warning(const std::string& path);

}  // namespace hftest
