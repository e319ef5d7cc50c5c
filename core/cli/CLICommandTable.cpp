// The command table. Texts are the tool's own and are shown byte for byte.
#include "core/cli/CLISpec.h"

namespace kelto::CLISpec {

namespace {

using O = CLIOption;
constexpr std::nullopt_t flag = std::nullopt;

std::vector<CLIOption> with(std::vector<CLIOption> own, const std::vector<CLIOption>& tail) {
  own.insert(own.end(), tail.begin(), tail.end());
  return own;
}

CLICommandSpec cmd(std::string name, std::vector<std::string> aliases, std::string args, int min,
                   std::optional<int> max, std::optional<int> rawTailAfter,
                   std::vector<CLIOption> options, std::string summary, std::string details = "",
                   bool hidden = false) {
  return CLICommandSpec{std::move(name), std::move(aliases), std::move(args), min, max,
                        rawTailAfter,    std::move(options), std::move(summary),
                        std::move(details), hidden};
}

std::vector<CLICommandSpec> buildCommands() {
  const auto& start = startOptions();
  const auto none = std::nullopt;
  std::vector<CLICommandSpec> c;
  c.push_back(cmd("list", {"ls"}, "", 0, 0, none,
                  {O("quiet", 'q', flag, "Yalnız VM adları (satır başına bir)")},
                  "VM'leri ve durumlarını listele"));
  c.push_back(cmd("status", {}, "VM", 1, 1, none, {},
                  "Bir VM'in ayrıntılı durumu (pid, çalışma süresi, ajan, anlık görüntüler)",
                  "Durum: stopped | running | paused | starting | suspended (askıda: kayıtlı durumu var, kapalı). Otomasyon kanalı açıksa konuk ajanı da sorgulanır."));
  c.push_back(cmd("start", {}, "VM", 1, 1, none, start,
                  "VM'i başlat (arka planda bir gözetmen süreç konuğun yeniden başlatmalarını izler)",
                  "Başlatma, konuk yeniden başladığında (pivla rc=10) VM'i yeniden açan bir gözetmen süreç bırakır;\n"
                  "dravo hemen döner. Otomasyon kanalı (HV_CONTROL) her zaman açılır: send-keys/type/screenshot/exec bunu kullanır."));
  c.push_back(cmd("stop", {}, "VM", 1, 1, none,
                  {O("force", 'f', flag, "Beklemeden kapat: NVRAM kaydedilip hemen çıkılır; yanıt yoksa SIGKILL"),
                   O("no-wait", flag, "Kapanmayı bekleme"),
                   O("timeout", 't', "SN", "Kapanma için en çok bekleme (varsayılan 120)")},
                  "VM'i kapat (ACPI güç düğmesi; Windows düzgün kapanır)",
                  "Güç düğmesine 60 sn içinde kapanmayan konuğu pivla kendisi zorla kapatır (VM'in HV_SHUTDOWN_TIMEOUT\n"
                  "değeri bu süreyi değiştirir); --timeout yalnız dravo'nun en çok ne kadar beklediğidir."));
  c.push_back(cmd("restart", {"reboot"}, "VM", 1, 1, none,
                  with({O("force", 'f', flag, "Zorla kapatıp yeniden başlat"),
                        O("timeout", 't', "SN", "Kapanma için en çok bekleme (varsayılan 120)")},
                       start),
                  "VM'i kapatıp yeniden başlat"));
  c.push_back(cmd("pause", {}, "VM", 1, 1, none,
                  {O("hard", flag, "Süreci SIGSTOP ile dondur (pivla yanıt vermiyorsa / penceresiz kipte otomatik)")},
                  "VM'i duraklat (vCPU'lar durur, pencere canlı kalır)"));
  c.push_back(cmd("resume", {}, "VM", 1, 1, none, {}, "Duraklatılmış VM'i sürdür"));
  c.push_back(cmd("suspend", {}, "VM", 1, 1, none,
                  {O("timeout", 't', "SN", "Kaydın bitmesi için en çok bekleme (varsayılan 300)")},
                  "Askıya al (bellek durumunu diske kaydet, pivla çıkar); dravo start kaldığı yerden sürdürür",
                  "Durum paketin içindeki suspend.vmstate/ dizinine yazılır (docs/SUSPEND.md). 3D açıkken ya da bir aygıt\n"
                  "kaydı desteklemiyorsa 6 (unavailable) ile reddedilir; VM çalışmaya devam eder. Yapılandırma ya da disk\n"
                  "askıdan sonra değişmişse start kaydı atıp soğuk açar."));
  c.push_back(cmd("snapshot list", {"snapshot ls"}, "VM", 1, 1, none, {},
                  "Anlık görüntüleri listele (en yeni önce)"));
  c.push_back(cmd("snapshot create", {"snapshot take"}, "VM", 1, 1, none,
                  {O("name", 'n', "BAŞLIK", "Görünen ad"), O("notes", "METİN", "Notlar"),
                   O("live", flag, "Çalışan VM'den çökme-tutarlı görüntü al (süreç klon süresince dondurulur)")},
                  "Anlık görüntü al (dosya klonu; varsayılan olarak VM kapalı olmalı)"));
  c.push_back(cmd("snapshot restore", {"snapshot revert"}, "VM ANLIK", 2, 2, none, {},
                  "Anlık görüntüye geri dön (VM kapalı olmalı)",
                  "ANLIK: dizin adı (snapshot list'teki 'name'), benzersiz başlık ya da 'current'/'latest'."));
  c.push_back(cmd("snapshot delete", {"snapshot rm"}, "VM ANLIK", 2, 2, none,
                  {O("subtree", flag, "Sonraki (çocuk) görüntüleri de sil")},
                  "Anlık görüntüyü kalıcı olarak sil"));
  c.push_back(cmd("clone", {}, "VM YENİ_AD", 2, 2, none, {},
                  "Kapalı VM'i dosya klonuyla (cp --reflink) yeni pakete kopyala (anında, yer kaplamaz)"));
  c.push_back(cmd("delete", {"rm", "remove"}, "VM", 1, 1, none,
                  {O("force", 'f', flag, "VM çalışıyorsa önce zorla kapat (stop --force), sonra sil")},
                  "VM paketini Çöp Sepeti'ne taşı (Kontrol Merkezi'ndeki Sil ile aynı)",
                  "Paket (config, anlık görüntüler, paket içindeki disk/NVRAM) Çöp Sepeti'ne taşınır ve Dock klonu silinir; "
                  "Çöp Sepeti boşaltılana kadar geri alınabilir. Paket dışındaki disk/NVRAM yerinde kalır. Çalışan VM "
                  "reddedilir (çıkış 4); --force önce kapatır."));
  c.push_back(cmd("rename", {"mv"}, "VM YENİ_AD", 2, 2, none, {},
                  "Kapalı VM'i yeniden adlandır (paket klasörü de taşınır)"));
  c.push_back(cmd("exec", {}, "VM [--] PROGRAM [ARG...]", 2, none, 1,
                  {O("timeout", 't', "SN", "Konukta en çok çalışma süresi (varsayılan 300)"),
                   O("cwd", "DİZİN", "Konuktaki çalışma dizini")},
                  "Konukta bir programı doğrudan çalıştır (kabuksuz); çıktı ve çıkış kodu döner",
                  "Konuk ajanı (kelto-agent) LocalSystem olarak çalıştırır; stdin yoktur. stdout/stderr en çok 4 MB.\n"
                  "Çıkış kodu: konuktaki komutun kodu (0-254; daha büyük/negatif kodlar 254, gerçek değer --json'da),\n"
                  "124 = konukta süre aşımı, 255 = aktarım hatası (ajan yok/eski, otomasyon kanalı kapalı)."));
  c.push_back(cmd("run", {}, "VM KOMUT...", 2, none, 1,
                  {O("powershell", 'p', flag, "cmd.exe yerine PowerShell ile çalıştır"),
                   O("timeout", 't', "SN", "Konukta en çok çalışma süresi (varsayılan 300)"),
                   O("cwd", "DİZİN", "Konuktaki çalışma dizini"),
                   O("gui", 'g', flag,
                     "Programı Windows oturumunda pencereli aç (run-exe): KOMUT = konuk yolu (C:\\…, %SystemRoot%\\…, "
                     "\\\\sunucu\\…) ya da paylaşılan klasördeki Mac yolu"),
                   O("elevate", flag, "Yönetici olarak aç (--gui ile; UAC onayı VM penceresinde)")},
                  "Konukta kabuk komutu çalıştır (cmd.exe /c, UTF-8 çıktı)",
                  "KOMUT... boşlukla birleştirilip tek komut satırı olarak verilir. Çıkış kodları exec ile aynıdır.\n"
                  "--gui: ilk argüman program yolu (tırnaklayın), kalanı argümanları; çıktı/çıkış kodu dönmez (pivla isteği alınca 0;\n"
                  "Windows hazır değilse istek kuyrukta kalır, 5 dk içinde açılır; -t: alınma için bekleme, varsayılan 20 sn). "
                  "Örnek: dravo run win11 --gui 'C:\\Windows\\System32\\notepad.exe'"));
  c.push_back(cmd("copy-to", {}, "VM MAC_YOLU KONUK_YOLU", 3, 3, none,
                  {O("share", "AD", "Aktarım için kullanılacak paylaşılan klasör (varsayılan: otomatik)"),
                   O("timeout", 't', "SN", "Konuktaki kopyalama için en çok süre (varsayılan 600)")},
                  "Mac'ten konuğa dosya kopyala (paylaşılan klasör + konuk ajanı)"));
  c.push_back(cmd("copy-from", {}, "VM KONUK_YOLU MAC_YOLU", 3, 3, none,
                  {O("share", "AD", "Aktarım için kullanılacak yazılabilir paylaşılan klasör"),
                   O("timeout", 't', "SN", "Konuktaki kopyalama için en çok süre (varsayılan 600)")},
                  "Konuktan Mac'e dosya kopyala (yazılabilir paylaşılan klasör + konuk ajanı)"));
  c.push_back(cmd("send-keys", {"keys"}, "VM TUŞ...", 2, none, none,
                  {O("delay", "MS", "Tuşlar arası bekleme (varsayılan 50)")},
                  "Tuş/kısayol gönder (ör. ctrl+alt+del, win+r, enter, f12)",
                  "Her TUŞ bir akor: '+' ile birleştirilmiş adlar ya da Linux tuş kodları (ör. 'ctrl+shift+esc', '28').\n"
                  "Adlar: a-z 0-9 f1-f24 enter esc tab space backspace delete insert home end pageup pagedown up down left right\n"
                  "ctrl shift alt altgr win menu capslock printscreen pause minus equal ... (tam liste: docs/CLI.md)."));
  c.push_back(cmd("type", {}, "VM METİN", 2, none, 1,
                  {O("layout", 'l', "us|tr", "Konuktaki klavye düzeni (varsayılan us; tr = Türkçe Q)"),
                   O("enter", flag, "Sonuna Enter ekle"),
                   O("delay", "MS", "Karakterler arası ek bekleme (varsayılan 0)")},
                  "Metni klavyeden yazar gibi gönder",
                  "Birden çok argüman boşlukla birleştirilir. '\\n' Enter, '\\t' Tab olur. Düzende karşılığı olmayan karakter hatadır."));
  c.push_back(cmd("screenshot", {"capture"}, "VM [DOSYA.png]", 1, 2, none,
                  {O("timeout", 't', "SN", "En çok bekleme (varsayılan 10)")},
                  "Konuk ekranının PNG görüntüsü (varsayılan ./<VM>-<tarih>.png)"));
  c.push_back(cmd("tools", {}, "VM [status|install]", 1, 2, none,
                  {O("timeout", 't', "SN", "En çok bekleme (varsayılan 60)")},
                  "Tavrin Araçları: durum ya da kur/güncelle (Windows)",
                  "status: kurulu sürüm, araç CD'si sürümü, VDisplay sürücüsü ve yapılacak işlem.\n"
                  "install: VM çalışıyorsa konuk ajanı ile hemen kurar/günceller (Windows gerekirse kendisi yeniden başlar);\n"
                  "kapalıysa bir sonraki açılışta kurulur (gerekirse araç CD'si takılır)."));
  c.push_back(cmd("fullscreen-scale", {"fsscale"}, "VM [auto|1|1.5|2]", 1, 2, none, {},
                  "Tam ekran ölçeğini göster/ayarla (Ayarlar > Ekran > Tam ekran ölçeği)",
                  "Değer verilmezse kayıtlı ayarı yazdırır. Değer VM başına kaydedilir (Kontrol Merkezi ile aynı ayar);\n"
                  "VM çalışıyor ve otomasyon kanalı açıksa hemen de uygulanır (tam ekrandaysa konuktan tek çözünürlük isteği).\n"
                  "auto = Görüntü kalitesine göre; 1 = 1 nokta 1 piksel; 1.5; 2 = Retina yerel piksel."));
  c.push_back(cmd("automation", {}, "VM on|off", 2, 2, none, {},
                  "Kontrol Merkezi'nden başlatılan VM'lerde de otomasyon kanalını aç/kapat",
                  "config.json extraEnv'e HV_CONTROL yazar; bir sonraki açılışta etkili olur. dravo start her zaman açar."));
  c.push_back(cmd("import", {}, "AD DİSK VARS", 3, 3, none,
                  {O("cpus", "N", "vCPU sayısı (varsayılan 2)"),
                   O("memory", "MB", "Bellek MB (varsayılan 4096)"),
                   O("nvram-from", "KAYNAK", "VARS'ı bu kaynaktan oluştur: .utm/.pvm paketi ya da efi_vars.fd (VARS yoksa)")},
                  "Var olan disk + NVRAM dosyalarını VM olarak kaydet (dosyalar kopyalanmaz)"));
  c.push_back(cmd("convert-disk", {}, "KAYNAK [HEDEF.raw]", 1, 2, none,
                  {O("force", flag, "Hedef varsa üzerine yaz"),
                   O("info", flag, "Çevirme; yalnız biçimi, boyutu ve UEFI NVRAM durumunu göster"),
                   O("nvram", "HEDEF.fd", "Kaynağın UEFI NVRAM'ini (UTM efi_vars.fd …) bu dosyaya taşı")},
                  "UTM/QEMU qcow2, Hyper-V VHDX ya da Parallels diskini seyrek .raw'a çevir (kaynak değişmez)",
                  "KAYNAK: .qcow2 / .vhdx / .hds / .img dosyası ya da .utm / .pvm / .hdd paketi. Ardından:\n"
                  "dravo import AD HEDEF.raw VARS (UEFI NVRAM'i yoksa Kontrol Merkezi > Yeni VM > Var olan disk).\n"
                  "--nvram: UTM (QEMU) efi_vars.fd taşınır; Parallels NVRAM.dat yalnız edk2 biçimindeyse; Hyper-V .vmgs "
                  "taşınmaz. Taşınamazsa dosya yazılmaz, VM yeni NVRAM ile açılır (\\EFI\\BOOT\\BOOTAA64.EFI)."));
  c.push_back(cmd("completion", {}, "zsh", 1, 1, none, {}, "Kabuk tamamlama betiğini yazdır",
                  "Kurulum: dravo completion zsh > ~/.zsh/completions/_dravo  (fpath'te olmalı), ya da\n"
                  "eval \"$(dravo completion zsh)\""));
  c.push_back(cmd("help", {}, "[KOMUT]", 0, 2, none, {}, "Yardım"));
  c.push_back(cmd("version", {}, "", 0, 0, none, {}, "Sürüm"));
  c.push_back(cmd("__supervise", {}, "PAKET", 1, 1, none, start, "(iç) VM gözetmeni", "", true));
  return c;
}

}  // namespace

const std::vector<CLIOption>& globalOptions() {
  static const std::vector<CLIOption> options{
      O("json", flag, "Makine-okunur JSON çıktı (hatalar da stdout'a {\"error\":…} olarak yazılır)"),
      O("root", "DİZİN", "VM paketlerinin dizini (varsayılan ~/kelto-vms; ya da $DRAVO_ROOT)"),
      O("help", 'h', flag, "Yardım"),
  };
  return options;
}

const std::vector<CLIOption>& startOptions() {
  static const std::vector<CLIOption> options{
      O("headless", 'H', flag,
        "Penceresiz başlat (HV_WINDOW=0: ekran/pencere yok; tuş ve exec çalışır, ekran görüntüsü yok)"),
      O("coherence", 'c', flag, "Kesintisiz modda başlat (HV_START_VIEW=coherence)"),
      O("window", flag, "Pencerede başlat"),
      O("fullscreen", flag, "Tam ekran başlat"),
      O("wait-agent", "SN", "Konuk ajanı hazır olana kadar en çok SN saniye bekle"),
  };
  return options;
}

const std::vector<std::string>& groups() {
  static const std::vector<std::string> g{"snapshot"};
  return g;
}

const std::vector<CLICommandSpec>& commands() {
  static const std::vector<CLICommandSpec> table = buildCommands();
  return table;
}

const CLICommandSpec* spec(const std::string& name) {
  for (const auto& c : commands()) {
    if (c.name == name) return &c;
    for (const auto& a : c.aliases)
      if (a == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> subcommands(const std::string& group) {
  std::vector<std::string> out;
  std::string prefix = group + " ";
  for (const auto& c : commands())
    if (c.name.compare(0, prefix.size(), prefix) == 0) out.push_back(c.name.substr(prefix.size()));
  return out;
}

}  // namespace kelto::CLISpec
