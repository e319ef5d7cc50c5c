// Usage lines and the three kinds of help, as exact texts.
#include <gtest/gtest.h>

#include <sstream>

#include "core/cli/CLISpec.h"
#include "core/library/LibraryText.h"

namespace kelto {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CLIHelpTest, UsageLines) {
  const std::pair<const char*, const char*> cases[] = {
      {"list", "dravo list [seçenekler]"},
      {"status", "dravo status VM"},
      {"version", "dravo version"},
      {"snapshot restore", "dravo snapshot restore VM ANLIK"},
      {"exec", "dravo exec [seçenekler] VM [--] PROGRAM [ARG...]"},
  };
  for (const auto& [name, usage] : cases) EXPECT_EQ(CLISpec::spec(name)->usage(), usage);
}

TEST(CLIHelpTest, FillCountsUserPerceivedCharacters) {
  EXPECT_EQ(fillColumn("YENİ_AD", 10), "YENİ_AD   ");
  EXPECT_EQ(fillColumn(std::string(39, 'x'), 40), std::string(39, 'x') + " ");
  EXPECT_EQ(fillColumn(std::string(40, 'x'), 40), std::string(40, 'x') + "  ");
  EXPECT_EQ(fillColumn(std::string(45, 'x'), 40), std::string(45, 'x') + "  ");
}

TEST(CLIHelpTest, GeneralHelp) {
  std::string h = CLISpec::help();
  EXPECT_EQ(CLISpec::help("bogus"), h);
  EXPECT_EQ(CLISpec::help(""), h);
  const std::string head =
      "dravo 1.0 — DAVoz VM'leri için komut satırı (ücretsiz, betiklenebilir).\n\n"
      "Kullanım: dravo [--json] [--root DİZİN] <komut> [seçenekler] [argümanlar]\n\n"
      "Komutlar:\n"
      "  list                                    VM'leri ve durumlarını listele\n"
      "  status VM                               Bir VM'in ayrıntılı durumu (pid, çalışma süresi, ajan, anlık görüntüler)\n";
  EXPECT_EQ(h.substr(0, head.size()), head);
  const std::string tail =
      "  fullscreen-scale VM [auto|1|1.5|2]      Tam ekran ölçeğini göster/ayarla (Ayarlar > Ekran > Tam ekran ölçeği)\n";
  EXPECT_NE(h.find(tail), std::string::npos);
  EXPECT_NE(h.find("  snapshot restore VM ANLIK               Anlık görüntüye geri dön (VM kapalı olmalı)\n"),
            std::string::npos);
  EXPECT_NE(h.find("  clone VM YENİ_AD                        Kapalı VM'i"), std::string::npos);
  EXPECT_NE(h.find("  version                                 Sürüm\n"), std::string::npos);
  const std::string end =
      "\nÇıkış kodları: 0 tamam, 1 hata, 2 kullanım, 3 bulunamadı, 4 yanlış durum, 5 zaman aşımı, 6 kullanılamıyor;\n"
      "exec/run: konuk komutunun kodu, 124 konukta zaman aşımı, 255 aktarım hatası.\n"
      "Ayrıntı: dravo <komut> --help · docs/CLI.md\n";
  ASSERT_GE(h.size(), end.size());
  EXPECT_EQ(h.substr(h.size() - end.size()), end);
  EXPECT_EQ(h.find("__supervise"), std::string::npos);
  // Every command line starts its summary at the 43rd user-perceived character.
  size_t commandLines = 0;
  for (const auto& l : lines(h)) {
    if (l.rfind("  ", 0) != 0) continue;
    ++commandLines;
    std::string summary;
    for (const auto& c : CLISpec::commands())
      if (l.find(c.summary) != std::string::npos) summary = c.summary;
    ASSERT_FALSE(summary.empty()) << l;
    EXPECT_EQ(text::graphemeCount(l.substr(0, l.size() - summary.size())), 42u) << l;
  }
  EXPECT_EQ(commandLines, 30u);
}

TEST(CLIHelpTest, GroupHelp) {
  EXPECT_EQ(CLISpec::help("snapshot"),
            "Kullanım: dravo snapshot <alt komut> ...\n\n"
            "Alt komutlar:\n"
            "  list VM                   Anlık görüntüleri listele (en yeni önce)\n"
            "  create VM                 Anlık görüntü al (dosya klonu; varsayılan olarak VM kapalı olmalı)\n"
            "  restore VM ANLIK          Anlık görüntüye geri dön (VM kapalı olmalı)\n"
            "  delete VM ANLIK           Anlık görüntüyü kalıcı olarak sil\n"
            "\nAyrıntı: dravo snapshot <alt komut> --help\n");
}

TEST(CLIHelpTest, CommandHelp) {
  EXPECT_EQ(CLISpec::help("reboot"),
            "Kullanım: dravo restart [seçenekler] VM\n\n"
            "VM'i kapatıp yeniden başlat\n"
            "Diğer adlar: reboot\n"
            "\nSeçenekler:\n"
            "  -f, --force                 Zorla kapatıp yeniden başlat\n"
            "  -t, --timeout SN            Kapanma için en çok bekleme (varsayılan 120)\n"
            "  -H, --headless              Penceresiz başlat (HV_WINDOW=0: ekran/pencere yok; tuş ve exec çalışır, ekran görüntüsü yok)\n"
            "  -c, --coherence             Kesintisiz modda başlat (HV_START_VIEW=coherence)\n"
            "      --window                Pencerede başlat\n"
            "      --fullscreen            Tam ekran başlat\n"
            "      --wait-agent SN         Konuk ajanı hazır olana kadar en çok SN saniye bekle\n"
            "\nGenel seçenekler:\n"
            "      --json                  Makine-okunur JSON çıktı (hatalar da stdout'a {\"error\":…} olarak yazılır)\n"
            "      --root DİZİN            VM paketlerinin dizini (varsayılan ~/kelto-vms; ya da $DRAVO_ROOT)\n"
            "  -h, --help                  Yardım\n");
  EXPECT_EQ(CLISpec::help("version"),
            "Kullanım: dravo version\n\nSürüm\n"
            "\nGenel seçenekler:\n"
            "      --json                  Makine-okunur JSON çıktı (hatalar da stdout'a {\"error\":…} olarak yazılır)\n"
            "      --root DİZİN            VM paketlerinin dizini (varsayılan ~/kelto-vms; ya da $DRAVO_ROOT)\n"
            "  -h, --help                  Yardım\n");
  EXPECT_EQ(CLISpec::help("rm"), CLISpec::help("delete"));
  EXPECT_EQ(CLISpec::help("snapshot ls"), CLISpec::help("snapshot list"));
  EXPECT_EQ(CLISpec::help("__supervise").rfind("Kullanım: dravo __supervise [seçenekler] PAKET\n", 0), 0u);
  std::string type = CLISpec::help("type");
  EXPECT_NE(type.find("\nBirden çok argüman boşlukla birleştirilir. '\\n' Enter, '\\t' Tab olur."), std::string::npos);
  EXPECT_NE(type.find("  -l, --layout us|tr          Konuktaki"), std::string::npos);
}

}  // namespace
}  // namespace kelto
