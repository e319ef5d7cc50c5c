// dravo-efi-boot STORE DISK FILE DESCRIPTION [LOAD OPTIONS]: gives the variable store a boot
// option for FILE on the first partition of the GPT disk DISK, first in the boot order, so the
// firmware starts it without trying anything else. The store is replaced atomically.
#include <cstdio>
#include <exception>
#include <string>

#include "base/AtomicFile.h"
#include "base/FileBytes.h"
#include "dravo/EFIBootOption.h"

int main(int argc, char** argv) {
  const char* usage = "Kullanım: dravo-efi-boot DEPO DİSK DOSYA AÇIKLAMA [YÜKLEME SEÇENEKLERİ]\n";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc < 5 || argc > 6) {
    std::fputs(usage, stderr);
    return 64;
  }
  const std::string store = argv[1], disk = argv[2];
  std::string why;
  const auto partition = dravo::readGPTPartition(disk, 1, why);
  if (!partition) {
    std::fprintf(stderr, "dravo-efi-boot: %s: %s\n", disk.c_str(), why.c_str());
    return 1;
  }
  const auto bytes = base::readFileBytes(store);
  if (!bytes) {
    std::fprintf(stderr, "dravo-efi-boot: %s: okunamadı\n", store.c_str());
    return 1;
  }
  try {
    uint16_t number = 0;
    const auto option = dravo::efiLoadOption(argv[4], *partition, argv[3], argc == 6 ? argv[5] : "");
    const auto updated = dravo::withFirstBootOption(*bytes, option, number);
    base::writeFileAtomically(store, updated, 0600);
    std::printf("Boot%04X \"%s\" %s, önyükleme sırasında ilk\n", number, argv[4], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravo-efi-boot: %s: %s\n", store.c_str(), e.what());
    return 1;
  }
  return 0;
}
