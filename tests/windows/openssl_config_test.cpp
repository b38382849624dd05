// The OpenSSL inside burrowlink.exe reads its configuration file from a
// folder fixed when it was built. A build configured for a Unix system reads
// /usr/local/ssl/openssl.cnf, which Windows takes as \usr\local\ssl on the
// current drive: a folder any signed-in user may create. A file there that
// breaks every handshake must change nothing for a wss session. (Wine reads
// such a path the same way only when no drive maps the host's /, which
// scripts/windows/test.sh sees to.)
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "relay_double.hpp"
#include "test_ca.hpp"
#include "win_process.hpp"

namespace burrow::test {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = BURROWLINK_BINARY;
// Wine starts a process far more slowly than Linux does.
constexpr auto kStartLimit = 30s;

// TLS 1.1 at most, which the relay refuses: OpenSSL's default security level
// allows no signature that TLS 1.1 can use. (Asio's TLS context sets the
// lowest version itself, so a MinProtocol here would be overridden.)
const char kOldTlsConfig[] =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\n"
    "ssl_conf = ssl_module\n"
    "[ssl_module]\n"
    "system_default = old_tls\n"
    "[old_tls]\n"
    "MaxProtocol = TLSv1.1\n";

// A file written for the test, with the folders it needed; all of them go
// when the test ends.
class PlantedFile {
 public:
  PlantedFile(const fs::path& path, const std::string& text) : path_(path) {
    for (fs::path p = path.parent_path(); !fs::exists(p); p = p.parent_path()) created_ = p;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  ~PlantedFile() {
    std::error_code ignored;
    fs::remove(path_, ignored);
    if (!created_.empty()) fs::remove_all(created_, ignored);
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;

 private:
  fs::path path_;
  fs::path created_;  // the outermost folder made for the file
};

TEST(OpenSslConfigWindows, FileUnderUsrLocalOfTheCurrentDriveIsNotRead) {
  const char* systemDrive = std::getenv("SystemDrive");
  ASSERT_NE(systemDrive, nullptr);
  const std::string drive = std::string(systemDrive) + "\\";
  const fs::path planted = fs::path(drive) / "usr" / "local" / "ssl" / "openssl.cnf";
  ASSERT_FALSE(fs::exists(planted)) << planted;
  PlantedFile config(planted, kOldTlsConfig);

  TestCa ca;
  RelayDouble relay({.tls = ca.Issue({"localhost"}, {"127.0.0.1"})});
  const std::vector<std::string> args{"share", "-p", "3000", "-s", "demo", "-t", "tok",
                                      "-r", relay.url("127.0.0.1", "/tunnel")};
  // The agent trusts the test CA through SSL_CERT_FILE, and runs on the
  // drive that holds the planted file.
  ChildOptions options{.env = {{"SSL_CERT_FILE", ca.WriteCaFile()}, {"OPENSSL_CONF", ""}},
                       .workDir = drive};

  {
    // Named by OPENSSL_CONF, the same file is read and does break the
    // handshake.
    ChildOptions named = options;
    named.env["OPENSSL_CONF"] = planted.string();
    WinChild p(kBinary, args, named);
    EXPECT_TRUE(p.WaitForOutput("[Agent] Connection failed: dial failed: tls: ", kStartLimit))
        << p.Stdout();
  }

  WinChild p(kBinary, args, options);
  auto conn = relay.waitConnection(kStartLimit);
  ASSERT_TRUE(conn) << p.Stdout() << p.Stderr();
  auto reg = conn->nextText(10s);
  ASSERT_TRUE(reg) << p.Stdout();
  EXPECT_NE(reg->find(R"("type":"REGISTER")"), std::string::npos) << *reg;
}

}  // namespace
}  // namespace burrow::test
