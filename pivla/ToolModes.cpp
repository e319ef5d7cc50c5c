#include "pivla/ToolModes.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "base/Log.h"
#include "base/UTF8.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/storage/SparseDisk.h"
#include "vmm/assembly/BoardConsole.h"
#include "vmm/machine/PL011.h"
#include "vmm/machine/SimpleUART.h"
#include "vmm/machine/VirtMap.h"

namespace pivla {
namespace {

using davoz::HVMachine;
namespace VirtMap = davoz::VirtMap;

constexpr uint64_t kRAMBase = davoz::VirtMap::ram;
constexpr int kRAMMiB = 16;
constexpr int64_t kMaxExits = 100'000;

// Stores 'H', 'i' and a line feed to the simple UART at 0x09000000, then HVC #0.
constexpr uint32_t kBasicProgram[] = {
    0xd2a12000,  // mov  x0, #0x9000000
    0x52800901,  // mov  w1, #'H'
    0x39000001,  // strb w1, [x0]
    0x52800d21,  // mov  w1, #'i'
    0x39000001,  // strb w1, [x0]
    0x52800141,  // mov  w1, #'\n'
    0x39000001,  // strb w1, [x0]
    0xd4000002,  // hvc  #0
};

// Reads the distributor's peripheral ID2 and prints 'G' when it names GICv3, reads the UART's
// peripheral ID0 and prints 'U' when it is a PL011, then a line feed; HVC #0.
constexpr uint32_t kGICProgram[] = {
    0xd29ffd00,  //     mov  x0, #0xffe8
    0xf2a10000,  //     movk x0, #0x800, lsl #16      (GICD_PIDR2)
    0xd2a16002,  //     mov  x2, #0xb000000           (UART)
    0xb9400001,  //     ldr  w1, [x0]
    0x53041c21,  //     ubfx w1, w1, #4, #4
    0x71000c3f,  //     cmp  w1, #3
    0x54000061,  //     b.ne 1f
    0x528008e3,  //     mov  w3, #'G'
    0x39000043,  //     strb w3, [x2]
    0xb94fe041,  // 1:  ldr  w1, [x2, #0xfe0]         (UARTPeriphID0)
    0x7100443f,  //     cmp  w1, #0x11
    0x54000061,  //     b.ne 2f
    0x52800aa3,  //     mov  w3, #'U'
    0x39000043,  //     strb w3, [x2]
    0x52800143,  // 2:  mov  w3, #'\n'
    0x39000043,  //     strb w3, [x2]
    0xd4000002,  //     hvc  #0
};

// Decodes one code point at i, or nothing for an invalid or truncated sequence (i then moves
// past the maximal invalid prefix, so each bad byte run becomes one U+FFFD).
std::optional<uint32_t> decodeUTF8(const std::vector<uint8_t>& b, size_t& i) {
  uint8_t c = b[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  uint32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return std::nullopt;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= b.size()) {
      i = j;
      return std::nullopt;
    }
    uint8_t cc = b[j];
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) {
      i = j;
      return std::nullopt;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i = j;
  return cp;
}

}  // namespace

std::string quotedLiteral(const std::vector<uint8_t>& bytes) {
  std::string out = "\"";
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp = decodeUTF8(bytes, i).value_or(0xFFFD);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          base::appendUTF8(out, cp);
        }
    }
  }
  return out + "\"";
}

int runGICInfo(const davoz::MonitorSettings& monitor) {
  try {
    auto machine = HVMachine::create(kRAMBase, kRAMMiB, true, 1, monitor);
    std::printf("%s\n", machine->gicInfo().c_str());
    return 0;
  } catch (const std::exception& e) {
    base::logError(base::LogTag::none, base::format("HATA: %s", e.what()));
    return 2;
  }
}

int runMkdisk(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::printf("kullanım: pivla mkdisk <yol> [GB]\n");
    return 1;
  }
  int64_t gigabytes = 64;
  if (args.size() > 1) {
    const std::string& s = args[1];
    size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    bool digits = start < s.size() && s.size() - start <= 18 &&
                  s.find_first_not_of("0123456789", start) == std::string::npos;
    if (digits) gigabytes = std::stoll(s);
    else base::logWarning(base::LogTag::none, base::format("uyarı: boyut '%s' bir tam sayı değil; %lld GB kullanılıyor", s.c_str(),
                      static_cast<long long>(gigabytes)));
  }
  // An existing image is kept as it is; anything else at the path (a folder, a link to
  // nothing, a device) is no disk, and saying "disk:" for it would be a lie.
  struct stat st {};
  if (::lstat(args[0].c_str(), &st) == 0) {
    struct stat target {};
    const char* what = nullptr;
    if (::stat(args[0].c_str(), &target) != 0) what = "hedefi olmayan bir bağlantı";
    else if (S_ISDIR(target.st_mode)) what = "bir klasör";
    else if (!S_ISREG(target.st_mode)) what = "düzenli bir dosya değil";
    if (what) {
      base::logError(base::LogTag::none, base::format("HATA: %s %s, disk imajı oluşturulmadı", args[0].c_str(), what));
      return 2;
    }
  }
  try {
    davoz::SparseDisk::create(args[0], gigabytes);
    std::printf("disk: %s\n", args[0].c_str());
    return 0;
  } catch (const std::exception& e) {
    base::logError(base::LogTag::none, base::format("HATA: %s", e.what()));
    return 2;
  }
}

int runGICSelfTest(const davoz::MonitorSettings& monitor) {
  try {
    auto machine = HVMachine::create(kRAMBase, kRAMMiB, true, 1, monitor);
    auto uart = davoz::BoardConsole::attach(machine, nullptr);
    machine->loadWords(kGICProgram, kRAMBase);
    HVMachine::Stop stop = machine->run(kRAMBase, 0, kMaxExits, false);
    std::vector<uint8_t> out = uart->output();
    std::printf("gic modu: %s; UART: %s\n", stop.toString().c_str(), quotedLiteral(out).c_str());
    return out == std::vector<uint8_t>{'G', 'U', '\n'} ? 0 : 1;
  } catch (const std::exception& e) {
    base::logError(base::LogTag::none, base::format("HATA: %s", e.what()));
    return 2;
  }
}

int runBasicSelfTest(const davoz::MonitorSettings& monitor) {
  try {
    auto machine = HVMachine::create(kRAMBase, kRAMMiB, false, 1, monitor);
    auto uart = std::make_shared<davoz::SimpleUART>(0x0900'0000);
    machine->attach(uart);
    machine->loadWords(kBasicProgram, kRAMBase);
    HVMachine::Stop stop = machine->run(kRAMBase, 0, kMaxExits, false);
    std::vector<uint8_t> out = uart->output();
    std::printf("guest durdu: %s; UART çıktısı: %s\n", stop.toString().c_str(),
                quotedLiteral(out).c_str());
    bool ok = out == std::vector<uint8_t>{'H', 'i', '\n'} && stop == HVMachine::Stop::hvc(0);
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    base::logError(base::LogTag::none, base::format("HATA: %s", e.what()));
    return 2;
  }
}

}  // namespace pivla
