// Guest command requests and results: the file formats, the status and error tables, and one
// whole exchange with a fake runner that reads "exec" lines from a FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/cli/CLIError.h"
#include "core/cli/CLIExec.h"
#include "core/cli/tests/CLITestSupport.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;

using clitest::readFile;

TEST(CLIExecTest, RequestFiles) {
  EXPECT_EQ(CLIExecRequest::requestFileName(42), "42.req.json");
  EXPECT_EQ(CLIExecRequest::resultPath("/tmp/42.req.json"), "/tmp/42.result.json");
  EXPECT_EQ(CLIExecRequest::resultPath("/tmp/42.json"), "/tmp/42.json.result.json");
  CLIExecRequest bare{7, "whoami", {}, std::nullopt, std::nullopt, 30000};
  EXPECT_EQ(bare.json().render(), "{\"type\":\"exec\",\"id\":7,\"command\":\"whoami\",\"timeoutMs\":30000}");
  CLIExecRequest full{8, "dir", {"/b", "C:\\"}, CLIExecRequest::Shell::powershell, "C:\\Users", 1};
  EXPECT_EQ(full.json().render(),
            "{\"type\":\"exec\",\"id\":8,\"command\":\"dir\",\"args\":[\"/b\",\"C:\\\\\"],\"shell\":\"powershell\","
            "\"cwd\":\"C:\\\\Users\",\"timeoutMs\":1}");
  const std::pair<double, int64_t> timeouts[] = {
      {30, 30000}, {604800, 604800000}, {1e9, 604800000}, {-5, 0}, {0, 0}, {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 604800000}, {-std::numeric_limits<double>::infinity(), 0},
      {0.0004, 0}, {2.9999, 2999}};
  for (const auto& [s, ms] : timeouts) EXPECT_EQ(CLIExecRequest::timeoutMsFromSeconds(s), ms) << s;
  std::set<int64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    int64_t id = CLIExecRequest::newID();
    EXPECT_GE(id, 1);
    EXPECT_LE(id, (int64_t{1} << 53) - 1);
    ids.insert(id);
  }
  EXPECT_GT(ids.size(), 990u);
  EXPECT_EQ(cliShellFromText("cmd"), CLIExecRequest::Shell::cmd);
  EXPECT_FALSE(cliShellFromText("bash"));
}

TEST(CLIExecTest, ParseFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1]", "exec yanıtı okunamadı (geçersiz JSON)"},
      {"not json", "exec yanıtı okunamadı (geçersiz JSON)"},
      {"", "exec yanıtı okunamadı (geçersiz JSON)"},
      {"{\"type\":\"exec\"}", "exec yanıtı beklenmeyen türde: exec"},
      {"{\"id\":1}", "exec yanıtı beklenmeyen türde: ?"},
      {"{\"type\":5}", "exec yanıtı beklenmeyen türde: ?"},
  };
  for (const auto& [text, message] : cases) {
    try {
      CLIExecResult::parse(text);
      ADD_FAILURE() << text;
    } catch (const CLIError& e) {
      EXPECT_EQ(e, CLIError(CLIExit::transport, message)) << text;
    }
  }
}

TEST(CLIExecTest, StatusesAndTexts) {
  struct Case { const char* json; int32_t status; std::optional<std::string> message; };
  const Case cases[] = {
      {R"({"type":"exec-result","id":3,"exitCode":0})", 0, std::nullopt},
      {R"({"type":"exec-result","exitCode":253})", 253, std::nullopt},
      {R"({"type":"exec-result","exitCode":254})", 254, std::nullopt},
      {R"({"type":"exec-result","exitCode":300})", 254, std::nullopt},
      {R"({"type":"exec-result","exitCode":-1})", 254, std::nullopt},
      {R"({"type":"exec-result","exitCode":-2147483648})", 254, std::nullopt},
      {R"({"type":"exec-result","exitCode":1.5})", 255, std::nullopt},
      {R"({"type":"exec-result","exitCode":3.0})", 3, std::nullopt},
      {R"({"type":"exec-result"})", 255, std::nullopt},
      {R"({"type":"exec-result","timedOut":true,"exitCode":0})", 124, std::nullopt},
      {R"({"type":"exec-result","timedOut":true,"error":"agent-timeout"})", 255,
       "konuk ajanı yanıt vermedi (ajan exec'i desteklemeyecek kadar eski olabilir — Tavrin Araçları'nı güncelleyin)"},
      {R"({"type":"exec-result","exitCode":2,"error":""})", 2, std::nullopt},
      {R"({"type":"exec-result","error":"agent-not-ready"})", 255,
       "konuk ajanı bağlı değil (Windows açılıyor olabilir ya da Tavrin Araçları kurulu değil)"},
      {R"({"type":"exec-result","error":"agent-disconnected"})", 255,
       "konuk ajanı bağlantısı koptu (Windows yeniden başlıyor ya da Tavrin Araçları güncelleniyor olabilir)"},
      {R"({"type":"exec-result","error":"Agent-Timeout"})", 255, "konukta çalıştırılamadı: Agent-Timeout"},
      {R"({"type":"exec-result","id":0,"error":"bad-request: istek okunamadı"})", 255,
       "konukta çalıştırılamadı: bad-request: istek okunamadı"},
  };
  for (const auto& c : cases) {
    CLIExecResult r = CLIExecResult::parse(c.json);
    EXPECT_EQ(r.exitStatus(), c.status) << c.json;
    EXPECT_EQ(r.errorMessage(), c.message) << c.json;
  }
  CLIExecResult r = CLIExecResult::parse(
      R"({"type":"exec-result","id":9007199254740991,"exitCode":1,"stdout":"é\n","stderr":5,"truncated":true,"x":1})");
  EXPECT_EQ(r, (CLIExecResult{9007199254740991, 1, "é\n", "", false, true, std::nullopt}));
  EXPECT_EQ(r.json().render(),
            "{\"id\":9007199254740991,\"exitCode\":1,\"stdout\":\"é\\n\",\"stderr\":\"\",\"timedOut\":false,"
            "\"truncated\":true,\"error\":null}");
}

// The runner side as the exchange needs it: one "exec <path>" line, the request read and removed,
// the result written under a temporary name and renamed.
void fakeRunner(const std::string& fifo) {
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  ASSERT_EQ(line.rfind("exec /", 0), 0u) << line;
  std::string path = line.substr(5);
  auto request = nlohmann::json::parse(readFile(path));
  fs::remove(path);
  nlohmann::json result{{"type", "exec-result"}, {"id", request["id"]}, {"exitCode", 300},
                        {"stdout", request["command"].get<std::string>() + " " + request["args"][0].get<std::string>()},
                        {"stderr", ""}, {"timedOut", false}, {"truncated", false}};
  std::string out = CLIExecRequest::resultPath(path);
  std::ofstream(out + ".tmp") << result.dump();
  fs::rename(out + ".tmp", out);
}

TEST(CLIExecTest, ExchangeWithAFakeRunner) {
  fs::path root = fs::path(::testing::TempDir()) / ("exec-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::string fifo = (root / "vm.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread runner(fakeRunner, fifo);

  CLIExecRequest req{CLIExecRequest::newID(), "echo", {"merhaba"}, CLIExecRequest::Shell::cmd, std::nullopt, 5000};
  std::string dir = (root / "requests").string();
  std::string path = req.write(dir);
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    std::ofstream control(fifo);
    control << "exec " << path << "\n";
  }
  std::string result = CLIExecRequest::resultPath(path);
  for (int i = 0; i < 500 && !fs::exists(result); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runner.join();
  CLIExecResult r = CLIExecResult::parse(readFile(result));
  EXPECT_EQ(r.id, req.id);
  EXPECT_EQ(r.stdoutText, "echo merhaba");
  EXPECT_EQ(r.exitStatus(), 254);
  EXPECT_FALSE(fs::exists(path));
  fs::remove_all(root);
}

TEST(CLIExecTest, RequestFilesAreNewAndPrivate) {
  fs::path root = fs::path(::testing::TempDir()) / ("execpriv-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "open");
  fs::permissions(root / "open", fs::perms::all);
  CLIExecRequest req{5, "x", {}, std::nullopt, std::nullopt, 0};
  // A folder others may write into is refused, and so is a link in place of the folder.
  EXPECT_THROW(req.write((root / "open").string()), std::system_error);
  fs::create_directory_symlink(root / "open", root / "link");
  EXPECT_THROW(req.write((root / "link").string()), std::system_error);
  // A file planted under the request's name, or a link there, is never written through.
  fs::create_directories(root / "mine");
  fs::permissions(root / "mine", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(root / "victim") << "keep";
  fs::create_symlink(root / "victim", root / "mine" / "5.req.json");
  EXPECT_THROW(req.write((root / "mine").string()), std::system_error);
  EXPECT_EQ(readFile((root / "victim").string()), "keep");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelto
