#include "hf_test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <signal.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef HF_SAMPLES_DIR
#error "HF_SAMPLES_DIR must name the samples folder"
#endif
#ifndef HF_TEST_KEY_DIR
#error "HF_TEST_KEY_DIR must name the folder that caches the test keys"
#endif

namespace hftest {

scratch_dir::scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hdrforge-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

scratch_dir::~scratch_dir() { shell("rm -rf '" + path_ + "'"); }

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) { write_file(path, bytes(text.begin(), text.end())); }

std::string read_text(const std::string& path) {
  bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bytes slice(const bytes& b, size_t off, size_t len) {
  if (off + len > b.size()) throw std::out_of_range("slice beyond the end");
  return bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + len));
}

std::string hex(const bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

bytes from_hex(const std::string& h) {
  bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

namespace {

std::string slurp_fd(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

int temp_fd() {
  char name[] = "/tmp/hdrforge-capture-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  return fd;
}

}  // namespace

captured capture(const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  int out_fd = temp_fd(), err_fd = temp_fd();
  int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  captured c{slurp_fd(out_fd), slurp_fd(err_fd)};
  ::close(out_fd);
  ::close(err_fd);
  return c;
}

// Waits for the child and gathers its exit status and both output files.
static run_result collect(pid_t pid, int out_fd, int err_fd) {
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run_result r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = slurp_fd(out_fd);
  r.err = slurp_fd(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return r;
}

run_result run(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
               long file_size_limit) {
  int out_fd = temp_fd(), err_fd = temp_fd();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (file_size_limit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {static_cast<rlim_t>(file_size_limit), static_cast<rlim_t>(file_size_limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return collect(pid, out_fd, err_fd);
}

std::string expected_usage(const std::string& program) {
  return "usage: " + program +
         " [options] ... \n"
         "options:\n"
         "  -a, --aeskey           AES Key file path (string [=AESKeySetting.json])\n"
         "  -r, --rsakey           RSA Key file path (string [=])\n"
         "  -c, --checktype        check type:one of crc, sha256 (string [=crc])\n"
         "  -p, --binpath          bin file path (string [=])\n"
         "  -t, --bintype          bin file type.one of oem_cfg, app_data1, app_data2, app_data3, app_data4, "
         "app_data5, app_data6, rom_patch, app_code, secure_boot, ota_header,mp_rf_test (string [=app_code])\n"
         "  -o, --outkeypath       encrypted AES key file path (string [=Out.json])\n"
         "  -m, --mpheader         1:add mpheader;2:only add mpheader; 0:not add, default: 0 (int [=0])\n"
         "  -i, --mpinipath        mp.ini file path (string [=])\n"
         "  -e, --encryptmask      1:mask aes encrypt; 0:do encrypt, default: 0 (bool [=0])\n"
         "  -s, --securitylevel    level: 0-3, default: -1 (int [=-1])\n"
         "  -?, --help             print this message\n";
}

run_result run_unprivileged(const std::function<int()>& fn) {
  int out_fd = temp_fd(), err_fd = temp_fd();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(126);
    const int rc = fn();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(rc & 0xFF);
  }
  return collect(pid, out_fd, err_fd);
}

std::pair<int, std::string> shell(const std::string& cmd) {
  std::fflush(stdout);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

namespace {

const std::map<std::string, std::string>& key_recipes() {
  // %s is the output file; keys derived from another kind name it in braces.
  static const std::map<std::string, std::string> r = {
      {"rsa2048", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out %s"},
      {"rsa2048_b", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out %s"},
      {"rsa2048_pkcs1", "openssl rsa -in {rsa2048} -traditional -out %s"},
      {"rsa2048_der", "openssl rsa -in {rsa2048} -outform DER -out %s"},
      {"rsa3072", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out %s"},
      {"rsa2048_e3", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out %s"},
      {"rsa2048_enc", "openssl pkey -in {rsa2048} -aes-128-cbc -passout pass:secret -out %s"},
      {"ec256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out %s"},
  };
  return r;
}

}  // namespace

std::string key_path(const std::string& kind) {
  auto it = key_recipes().find(kind);
  if (it == key_recipes().end()) throw std::invalid_argument("unknown key kind " + kind);
  const std::string dir = HF_TEST_KEY_DIR;
  const std::string path = dir + "/" + kind + ".key";
  if (file_exists(path)) return path;

  // A key derived from another kind needs that one first (made before taking the lock).
  std::string cmd = it->second;
  size_t b = cmd.find('{');
  if (b != std::string::npos) {
    size_t e = cmd.find('}', b);
    cmd.replace(b, e - b + 1, key_path(cmd.substr(b + 1, e - b - 1)));
  }

  ::mkdir(dir.c_str(), 0700);
  // Tests run in parallel: one of them makes each key, the others wait on the lock.
  int lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ::flock(lock, LOCK_EX);
  if (!file_exists(path)) {
    const std::string tmp = path + ".part";
    cmd.replace(cmd.find("%s"), 2, tmp);
    if (shell(cmd + " 2>/dev/null").first != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
      ::close(lock);
      throw std::runtime_error("openssl could not make key " + kind);
    }
  }
  ::close(lock);
  return path;
}

std::string public_key_path(const std::string& private_key_path) {
  const std::string pub = private_key_path + ".pub.pem";
  if (!file_exists(pub)) {
    const std::string tmp = pub + "." + std::to_string(::getpid());
    if (shell("openssl pkey -in '" + private_key_path + "' -pubout -out '" + tmp + "' 2>/dev/null").first != 0)
      throw std::runtime_error("openssl could not export the public key");
    std::rename(tmp.c_str(), pub.c_str());
  }
  return pub;
}

bool openssl_pss_verify(const std::string& private_key_path, const bytes& data, const bytes& sig) {
  scratch_dir d;
  write_file(d / "data.bin", data);
  write_file(d / "sig.bin", sig);
  const std::string cmd = "openssl dgst -sha256 -binary -out '" + (d / "dgst.bin") + "' '" + (d / "data.bin") +
                          "' && openssl pkeyutl -verify -pubin -inkey '" + public_key_path(private_key_path) +
                          "' -in '" + (d / "dgst.bin") + "' -sigfile '" + (d / "sig.bin") +
                          "' -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32"
                          " -pkeyopt digest:sha256 -pkeyopt rsa_mgf1_md:sha256 2>&1";
  auto r = shell(cmd);
  return r.first == 0 && r.second.find("Signature Verified Successfully") != std::string::npos;
}

bytes openssl_modulus(const std::string& private_key_path) {
  auto r = shell("openssl rsa -in '" + private_key_path + "' -noout -modulus 2>/dev/null");
  const std::string prefix = "Modulus=";
  if (r.first != 0 || r.second.compare(0, prefix.size(), prefix) != 0) throw std::runtime_error("openssl -modulus failed");
  std::string h = r.second.substr(prefix.size());
  while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
  return from_hex(h);
}

bytes openssl_sha256(const bytes& data) {
  scratch_dir d;
  write_file(d / "data.bin", data);
  auto r = shell("openssl dgst -sha256 -binary '" + (d / "data.bin") + "' | od -An -v -tx1 | tr -d ' \\n'");
  if (r.first != 0) throw std::runtime_error("openssl dgst failed");
  return from_hex(r.second);
}

namespace {

bytes openssl_aes(const std::string& mode, const bytes& key, const bytes* iv, const bytes& data) {
  scratch_dir d;
  write_file(d / "in.bin", data);
  std::string cmd = "openssl enc -" + mode + " -nopad -K " + hex(key);
  if (iv) cmd += " -iv " + hex(*iv);
  cmd += " -in '" + (d / "in.bin") + "' -out '" + (d / "out.bin") + "' 2>&1";
  if (shell(cmd).first != 0) throw std::runtime_error("openssl enc failed");
  return read_file(d / "out.bin");
}

bytes json_hex_member(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\"";
  size_t p = text.find(key);
  if (p == std::string::npos) throw std::runtime_error("no member " + name);
  p = text.find('"', text.find(':', p + key.size()) + 1);
  return from_hex(text.substr(p + 1, text.find('"', p + 1) - p - 1));
}

}  // namespace

bytes openssl_aes_ecb(const bytes& key, const bytes& data) { return openssl_aes("aes-128-ecb", key, nullptr, data); }

bytes openssl_aes_cbc(const bytes& key, const bytes& iv, const bytes& data) {
  return openssl_aes("aes-128-cbc", key, &iv, data);
}

bytes rev16(bytes b) {
  for (size_t off = 0; off + 16 <= b.size(); off += 16) std::reverse(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + 16));
  return b;
}

bytes ref_e(const bytes& key, const bytes& block) { return rev16(openssl_aes_ecb(rev16(key), rev16(block))); }

bytes ref_cbc_e(const bytes& key, const bytes& iv, const bytes& data) {
  // Block by block from the definition: S_i = E(K, P_i xor S_(i-1)).
  bytes out, chain = iv;
  for (size_t off = 0; off < data.size(); off += 16) {
    chain = ref_e(key, xor_bytes(slice(data, off, 16), chain));
    out.insert(out.end(), chain.begin(), chain.end());
  }
  return out;
}

bytes ref_cmac_e(const bytes& key, const bytes& msg) {
  const bytes l = ref_e(key, bytes(16, 0));
  bytes k1(16);
  for (int i = 0; i < 16; ++i) k1[i] = static_cast<uint8_t>((l[i] << 1) | (i < 15 ? l[i + 1] >> 7 : 0));
  if (l[0] & 0x80) k1[15] ^= 0x87;
  return ref_e(key, xor_bytes(msg, k1));
}

bytes xor_bytes(const bytes& a, const bytes& b) {
  bytes r(a.size());
  for (size_t i = 0; i < a.size(); ++i) r[i] = static_cast<uint8_t>(a[i] ^ b[i]);
  return r;
}

std::string dev_constants_path() { return std::string(HF_SAMPLES_DIR) + "/hdrforge-device-constants.development.json"; }

dev_constants read_dev_constants() {
  const std::string text = read_text(dev_constants_path());
  return {json_hex_member(text, "SCEK"), json_hex_member(text, "VTXCONST"), json_hex_member(text, "OEMCONST"),
          json_hex_member(text, "deck_wrap_iv")};
}

std::string development_warning(const std::string& path) {
  return "Warning, " + path +
         " holds DEVELOPMENT device constants: images encrypted and keys wrapped with them only work on "
         "development parts (set HDRFORGE_DEVICE_CONSTANTS to the production constants file).\n";
}

}  // namespace hftest
