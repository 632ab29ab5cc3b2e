// What every test program shares: a private temporary folder, environment overrides, whole-file
// reads and writes, where the sources and the fake agent are, waiting with a deadline and running
// outside programs (archivers, openssl, python3) without a shell.
// Tests wait for what they assert (wait_until), never for a fixed time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace test_support {

namespace fs = std::filesystem;

// A fresh private folder (0700), removed with everything in it at destruction, also the
// contents of folders a test made unwritable.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sorvanti-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (char* made = ::mkdtemp(buf.data())) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* o = std::getenv(name_.c_str())) old_ = o;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The whole file, or empty text when it cannot be read.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the file (and its missing folders); `executable` makes it 0755.
inline void write_file(const fs::path& p, const std::string& content, bool executable = false) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  if (executable) ::chmod(p.c_str(), 0755);
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The repository's root ($SORVANTI_SOURCE_DIR, else the one the tests were built from).
inline fs::path source_dir() {
  const char* s = std::getenv("SORVANTI_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(SORVANTI_SOURCE_DIR);
}

// The stand-in agent's entry script (tests/fake-agent).
inline fs::path fake_agent_entry() { return source_dir() / "tests" / "fake-agent" / "bin" / "velka.js"; }

// Polls `cond` until it holds or `limit` has passed; answers its last value.
inline bool wait_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// Whether the process has ended: no such process, or a zombie nobody has reaped yet.
inline bool process_gone(int pid) {
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

// The open descriptors of a process (from /proc), in ascending order.
inline std::vector<int> open_fds(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    out.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool port_listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// The inodes of the listening TCP sockets on a port, from /proc/net/tcp and tcp6. A socket that
// is gone never comes back under its inode, so a listener another program opens later on the
// same port is told apart from the one a test watched.
inline std::vector<unsigned long> listening_sockets(int port) {
  std::vector<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
  }
  return inodes;
}

// Whether any of these listening sockets is still open (in any process).
inline bool any_still_listening(int port, const std::vector<unsigned long>& inodes) {
  for (unsigned long inode : listening_sockets(port)) {
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

// Runs a program (looked up on PATH) in `cwd` and answers its exit code (-1 when it could not
// start). Standard output goes to `out` when given; otherwise it is discarded, as is standard
// error.
inline int run_program(const std::vector<std::string>& argv, const fs::path& cwd = {},
                       const fs::path& out = {}) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    int devnull = ::open("/dev/null", O_RDWR);
    int o = out.empty() ? devnull : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(devnull, 0);
    ::dup2(o, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 127 ? -1 : code;
  }
  return -1;
}

// Whether an executable of that name is on PATH.
inline bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Serialises the test programs that launch agents on the program's own port range.
class DefaultPortRangeLock {
 public:
  DefaultPortRangeLock() {
    fd_ = ::open("/tmp/sorvanti-engine-test-52146.lock", O_CREAT | O_RDWR, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DefaultPortRangeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DefaultPortRangeLock(const DefaultPortRangeLock&) = delete;
  DefaultPortRangeLock& operator=(const DefaultPortRangeLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace test_support
