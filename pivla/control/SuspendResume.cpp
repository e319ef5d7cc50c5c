/*
 * Saves the running VM to a folder and vets such a folder before the VM continues from it. A
 * suspend request moves to a background queue, where performSuspend claims the single slot, checks
 * what can be checked while the guest still runs, writes the image and calls the finished hook, or
 * passes the error to reportFailure. On the way back, loadResumeImage compares the stored disk
 * stamp with the disk, consumeSuspendImage removes or outdates the image before any vCPU runs, and
 * afterResume restores the agent, the clock and the network links. lock_ guards the machine, the
 * in-progress flag and the creation of the pulse queue.
 */
#include "pivla/control/SuspendResume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/runner-control/GuestIPC.h"
#include "base/FileBytes.h"
#include "base/Log.h"
#include "base/Semaphore.h"
#include "base/SerialQueue.h"
#include "pivla/RunnerConsole.h"
#include "pivla/control/AnswerFile.h"
#include "pivla/control/AgentControl.h"
#include "pivla/control/ResumeHealthCheck.h"
#include "pivla/settings/BootDefaults.h"
#include "pivla/window/WindowControl.h"
#include "platform/runloop/DispatchQueue.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/MachineSuspend.h"
#include "vmm/machine/NetworkLinkControl.h"
#include "vmm/machine/SuspendFolder.h"
#include "vmm/machine/SuspendDurability.h"
#include "vmm/runner/LinkPulse.h"
#include "vmm/runner/LinuxSuspend.h"
#include "vmm/snapshot/SuspendError.h"
#include "vmm/snapshot/Snapshotable.h"

namespace pivla {

namespace {

// Prefers the full description of a SuspendError and falls back to what() for other exceptions,
// such as filesystem errors.
std::string describe(const std::exception& e) {
  if (auto* s = dynamic_cast<const davoz::SuspendError*>(&e)) return s->description();
  return e.what();
}

// The same folder whatever "." and ".." pieces or trailing slashes the text carries.
}  // namespace

// Reads the agent's protocol version from the "key=value;key=value" text stored with an image:
// "agent=3;created=100" gives 3, while "agent=-" gives nothing. If the key occurs twice the last
// one counts, even when its value is not a number.
std::optional<int> agentVersionFromInfo(const std::string& info) {
  std::optional<int> version;
  size_t start = 0;
  // The bound includes size() so that an empty text or a trailing ';' yields one last empty piece;
  // start then passes the end and the loop stops.
  while (start <= info.size()) {
    size_t end = info.find(';', start);
    if (end == std::string::npos) end = info.size();
    const std::string piece = info.substr(start, end - start);
    if (piece.rfind("agent=", 0) == 0) {
      const std::string rest = piece.substr(6);
      version.reset();
      // At most nine digits are accepted, so the largest value is 999999999, which fits an int and
      // keeps stoi from throwing.
      if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos && rest.size() < 10) {
        version = std::stoi(rest);
      }
    }
    start = end + 1;
  }
  return version;
}

// A path that is not set and a file that cannot be examined both give "-", so the topology text
// can be built without failing.
std::string fileSizeText(const std::optional<std::string>& path) {
  if (!path) return "-";
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return "-";
  return std::to_string(static_cast<long long>(st.st_size));
}

// Explains in words for the log why a folder cannot be resumed from, or returns nothing when its
// state.bin can be examined. It only looks and changes nothing in the folder.
std::optional<std::string> resumeFolderProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is copied at once, because building the strings below may call functions that
    // overwrite it.
    const int error = errno;
    return error == ENOENT ? std::string("yok") : std::string("okunamadı: ") + std::strerror(error);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) return "klasör değil (düzenli dosya)";
    if (S_ISFIFO(st.st_mode)) return "klasör değil (FIFO)";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "klasör değil (aygıt)";
    if (S_ISSOCK(st.st_mode)) return "klasör değil (soket)";
    return "klasör değil";
  }
  if (::stat((path + "/state.bin").c_str(), &st) == 0) return std::nullopt;
  if (const int error = errno; error != ENOENT) return std::string("state.bin okunamadı: ") + std::strerror(error);
  std::error_code ec;
  size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++entries;
  }
  if (entries == 0) return "state.bin yok; klasör boş";
  return "state.bin yok; klasördeki " + std::to_string(entries) + " girişe dokunulmadı";
}

namespace {
// Returns a reference that stays valid in both cases: the static empty set lives until the process
// ends. ResumeHealthCheck keeps the reference, so a temporary would not do here.
const ControlTargets& partsOrNone(const ControlTargets* parts) {
  static const ControlTargets none;
  return parts ? *parts : none;
}
}  // namespace

SuspendService::SuspendService(Environment env) : env_(std::move(env)), resumeCheck_(partsOrNone(env_.parts)) {}

SuspendService::~SuspendService() {
  if (observer_ && env_.center) env_.center->removeObserver(*observer_);
}

// The observer is installed while lock_ is held, so installRequestObserver must not take that lock
// itself. Requests are therefore listened for only once a machine has been set.
void SuspendService::setMachine(std::shared_ptr<davoz::HVMachine> machine) {
  std::lock_guard<std::mutex> lock(lock_);
  machine_ = std::move(machine);
  installRequestObserver();
}

std::shared_ptr<davoz::HVMachine> SuspendService::machine() {
  std::lock_guard<std::mutex> lock(lock_);
  return machine_;
}

bool SuspendService::inProgress() {
  std::lock_guard<std::mutex> lock(lock_);
  return inProgress_;
}

std::optional<std::string> SuspendService::defaultSuspendPath() const {
  const auto& bundle = env_.settings.bundle;
  if (!bundle || bundle->empty()) return std::nullopt;
  return (std::filesystem::path(*bundle) / "suspend.vmstate").string();
}

// Describes the configuration an image belongs to. With a disk of 4096 bytes, firmware of 2048
// bytes modified at second 500 and no GPU or display setting, the text is
// "disk=4096;code=2048@500;gpu=-;display=-".
std::string SuspendService::currentSuspendTopology() const {
  if (env_.linuxMode) {
    return davoz::LinuxSuspend::extraTopology(env_.arguments, env_.settings, defaultLinuxCmdline());
  }
  const std::string firmware = env_.arguments.empty() ? defaultUEFICode : env_.arguments[0];
  std::string code = fileSizeText(firmware);
  struct stat st {};
  // The modification time tells apart two firmware files of equal size. The disk gets no time here
  // because its own stamp covers that.
  if (::stat(firmware.c_str(), &st) == 0) code += "@" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
  return "disk=" + fileSizeText(env_.settings.disk) + ";code=" + code +
         ";gpu=" + env_.settings.gpu.value_or("-") + ";display=" + env_.settings.display.value_or("-");
}

// Identifies the disk's contents by size and modification time: 4096 bytes changed at 100 s and 5
// ns give "4096:100.5". The nanoseconds are not padded, which is enough for a text that is only
// compared for equality. No disk at all gives "-", while a disk that cannot be examined gives
// nothing, and callers treat that as an error.
std::optional<std::string> SuspendService::currentDiskStamp() const {
  const auto& disk = env_.settings.disk;
  if (!disk) return "-";
  struct stat st {};
  if (::stat(disk->c_str(), &st) != 0) return std::nullopt;
  return std::to_string(static_cast<long long>(st.st_size)) + ":" +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
         std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
}

std::optional<davoz::SuspendDisplayState> SuspendService::captureSuspendDisplayState() {
  WindowControl* window = env_.parts ? env_.parts->window : nullptr;
  if (!window) return std::nullopt;
  // On the main thread the window is asked directly; queuing the block and waiting for it there
  // would only run into the timeout.
  if (runloop::isMainThread()) return window->suspendDisplayState();
  struct Box {
    std::mutex lock;
    std::optional<davoz::SuspendDisplayState> value;
    base::Semaphore done;
  };
  // Shared between the waiter and the block: after a timeout this function has returned, but the
  // block may still run and needs somewhere to write.
  auto box = std::make_shared<Box>();
  runloop::DispatchQueue::main()->async([box, window] {
    auto value = window->suspendDisplayState();
    std::lock_guard<std::mutex> lock(box->lock);
    box->value = value;
    box->done.signal();
  });
  // The window state is an extra, so a busy main thread costs at most 2 s and the suspend goes on
  // without it.
  if (!box->done.waitFor(2.0)) {
    base::logInfo(base::LogTag::suspend, "pencere durumu alınamadı (ana iş parçacığı meşgul)");
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(box->lock);
  return box->value;
}

void SuspendService::requestSuspend(const std::string& path, Reply reply) {
  // The block captures this directly, so the service must outlive the suspends it has queued.
  runloop::DispatchQueue::global(base::QoS::userInitiated)->async([this, path, reply = std::move(reply)] {
    performSuspend(path, reply);
  });
}

// Delivers one failure to each possible listener: log, reply pipe, ".error" file, notification and
// callback. description is the full text, replyText the form meant for the callback, which runs on
// the main queue.
void SuspendService::reportFailure(const std::string& path, const std::string& description,
                                   const std::string& replyText, const Reply& reply,
                                   bool writeErrorFile) {
  base::logInfo(base::LogTag::suspend, "REDDEDİLDİ/BAŞARISIZ: " + description);
  if (writeErrorFile) {
    // The pipe first: a requester that finds the ".error" file (perhaps empty, on a full disk)
    // then already has the whole answer waiting there.
    if (!env_.replyPipe.empty()) AnswerFile::writeToListeningPipe(env_.replyPipe, description + "\n");
    AnswerFile::writeDirect(path + ".error", description + "\n");
  }
  {
    // Only now may another attempt start: its start removes ".error", which must be this one's.
    std::lock_guard<std::mutex> lock(lock_);
    inProgress_ = false;
  }
  if (env_.center) {
    env_.center->post(resultName, std::to_string(env_.pid),
                      {{"ok", std::string("0")}, {"message", description}});
  }
  if (reply) {
    runloop::DispatchQueue::main()->async([reply, replyText] { reply(replyText); });
  }
}

// Runs one suspend from claim to outcome. After a success inProgress_ stays set, because the run
// is about to end and a further request must be refused; a failure clears it in reportFailure.
void SuspendService::performSuspend(const std::string& path, const Reply& reply) {
  std::shared_ptr<davoz::HVMachine> machine;
  bool underWay = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    underWay = inProgress_;
    // Test and claim happen under one lock, so two requests arriving together cannot both start.
    // The copied pointer keeps the machine alive for the whole suspend even if setMachine replaces
    // it.
    if (!inProgress_ && machine_) {
      inProgress_ = true;
      machine = machine_;
    }
  }
  if (!machine) {
    // Answered, so that a requester waiting for the result is not left hanging; no ".error"
    // file: a suspend under way into the same target may still succeed. A tool waiting on the
    // reply pipe hears this refusal only when no suspend is under way: otherwise that suspend's
    // own outcome, which decides what becomes of the VM, reaches it there.
    base::logInfo(base::LogTag::suspend, busyDetail);
    const davoz::SuspendError busy = davoz::SuspendError::refused(busyDetail);
    if (!underWay && !env_.replyPipe.empty())
      AnswerFile::writeToListeningPipe(env_.replyPipe, busy.description() + "\n");
    // Nor is the control centre told: it could not tell this refusal from its own request's.
    if (!underWay && env_.center) {
      env_.center->post(resultName, std::to_string(env_.pid),
                        {{"ok", std::string("0")}, {"message", busy.description()}});
    }
    if (reply) runloop::DispatchQueue::main()->async([reply] { reply(busyDetail); });
    return;
  }
  auto fail = [&](const std::exception& e) {
    const std::string description = describe(e);
    auto* s = dynamic_cast<const davoz::SuspendError*>(&e);
    // A refusal is passed to the callback as its bare detail; other errors keep the full
    // description.
    const std::string replyText =
        s && s->errorCase() == davoz::SuspendError::Case::refused ? s->detail() : description;
    reportFailure(path, description, replyText, reply, true);
  };

  const std::filesystem::path target(path);
  ::unlink((path + ".error").c_str());
  // What is checked in this block fails while the guest is still running, so a refusal costs the
  // user nothing but the message.
  try {
    if (env_.settings.disposable) {
      throw davoz::SuspendError::refused("Deneme modunda askıya alınamaz (değişiklikler kapanışta atılır)");
    }
    // All blockers are joined into one refusal, for example "a; b", so that the user learns of
    // them together.
    const auto blockers = davoz::MachineSuspend(*machine).blockers();
    if (!blockers.empty()) {
      std::string joined;
      for (size_t i = 0; i < blockers.size(); ++i) joined += (i ? "; " : "") + blockers[i];
      throw davoz::SuspendError::refused(joined);
    }
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as an existing target.
    // This check also justifies the cleanup further down: whatever is at the path after a failed
    // suspend was not there before.
    if (::lstat(path.c_str(), &st) == 0) throw davoz::SuspendError::io("hedef zaten var: " + path);
    // Without a readable disk the image could never be resumed: refuse before the guest stops.
    if (!currentDiskStamp()) throw davoz::SuspendError::io("disk okunamıyor: " + env_.settings.disk.value_or(""));
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  } catch (const std::exception& e) {
    fail(e);
    return;
  }

  AgentControl* agent = env_.parts ? env_.parts->agent : nullptr;
  auto agentVersion = agent ? agent->guestVersion() : std::nullopt;
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  // An unknown version is written as "agent=-", which agentVersionFromInfo reads back as no
  // version, so no agent is expected after the resume.
  std::string info = "agent=" + (agentVersion ? std::to_string(*agentVersion) : std::string("-")) +
                     ";created=" + std::to_string(static_cast<long long>(created));
  if (auto state = captureSuspendDisplayState()) {
    info = state->appended(info);
    base::logInfo(base::LogTag::suspend, "pencere: " + state->infoEntry());
  }

  // The stamp proves at resume that the disk was not changed in between; it is taken once the
  // disks are quiesced and goes into the image before the image takes its name.
  auto sideFiles = [this]() -> std::vector<std::pair<std::string, std::string>> {
    // The time the stamp records must be the one a host power cut would leave.
    const auto& disk = env_.settings.disk;
    // Without a disk there is nothing to sync and the stamp is "-". An unreadable disk skips the
    // sync as well and is reported by the check below.
    if (disk && currentDiskStamp()) {
      const std::string error = davoz::SuspendDurability::syncDiskTime(*disk);
      if (!error.empty()) throw davoz::SuspendError::io("disk eşitlenemedi: " + error);
    }
    // Read again after the sync, since the stamp has to carry the time that was made durable.
    // Throwing from here makes the suspend fail instead of leaving an image without a usable
    // stamp.
    const auto stamp = currentDiskStamp();
    if (!stamp) throw davoz::SuspendError::io("disk okunamıyor: " + env_.settings.disk.value_or(""));
    return {{"disk.stamp", *stamp}};
  };
  davoz::MachineSuspend::Result result;
  try {
    result = davoz::MachineSuspend(*machine).suspend(path, currentSuspendTopology(), info, sideFiles);
  } catch (const std::exception& e) {
    // The machine leaves nothing behind on its own failures; a folder that appeared anyway goes.
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, so fail is still reached
    // and the requester gets the original error.
    std::filesystem::remove_all(target, ignored);
    fail(e);
    return;
  }

  base::logInfo(base::LogTag::suspend, "kaydedildi: " + path + " (durum " + std::to_string(result.stateBytes / 1024) +
          " KiB, RAM verisi " + std::to_string(result.ramBytes / 1048576) + " MiB); çıkılıyor");
  // The saved image now stands for the VM, so the owner is told to end the run; this function
  // neither resumes the guest nor answers the reply callback.
  if (env_.finished) env_.finished();
}

void SuspendService::installRequestObserver() {
  // setMachine may be called more than once; a second observer would handle each request twice.
  if (observer_ || !env_.center) return;
  observer_ = env_.center->addObserver(requestName, std::to_string(env_.pid), runloop::DispatchQueue::main(),
                                       [this](const notify::DistributedNotification& note) { handleSuspendRequest(note); });
}

void SuspendService::handleSuspendRequest(const notify::DistributedNotification& note) {
  // Only this user's processes, only for this runner, and only into this VM's own suspend
  // folder: the sender must not choose where a copy of guest memory is written.
  if (!kelto::GuestIPC::Runner::accepts(note, env_.pid)) return;
  const std::string* path = notify::textValue(note.userInfo, "path");
  // A request without a path is dropped silently, as there is nothing to name in the log.
  if (!path || path->empty()) return;
  const auto& bundle = env_.settings.bundle;
  const auto folder = bundle && !bundle->empty()
                          ? kelto::GuestIPC::Runner::suspendFolder(note, env_.pid, *bundle)
                          : std::nullopt;
  if (!folder) {
    base::logInfo(base::LogTag::security, "askıya alma isteği yok sayıldı: yol bu VM'nin değil: " + *path);
    return;
  }
  base::logInfo(base::LogTag::suspend, "Kontrol Merkezi askıya alma istedi: " + *folder);
  // There is no callback for a request from another process; a failure reaches it through the
  // result notification that reportFailure posts.
  requestSuspend(*folder, nullptr);
}

// Cleans up beside the default suspend folder and beside the folder named for resuming, which may
// lie elsewhere.
void SuspendService::removeStaleSuspendFolders() const {
  std::vector<std::filesystem::path> targets;
  if (auto path = defaultSuspendPath()) targets.emplace_back(*path);
  const auto& resume = env_.settings.resume;
  if (resume && !resume->empty()) {
    std::filesystem::path path(*resume);
    // A trailing slash leaves the last component empty: "/vm/a/" becomes "/vm/a", so that the
    // folder's real name is passed on.
    if (path.filename().empty()) path = path.parent_path();
    // Compared in normal form, so that "/vm/./a" and "/vm/a" are not cleaned twice.
    if (targets.empty() || path.lexically_normal() != targets.front().lexically_normal()) targets.push_back(path);
  }
  for (const auto& target : targets) davoz::SuspendFolder::removeStale(target);
}

davoz::SuspendImage SuspendService::vetResumeImage(const std::string& directory) {
  davoz::SuspendImage image = davoz::MachineSuspend::loadImage(directory);
  // A stamp is a few dozen bytes; a pipe, a device or a huge file in its place is refused, not
  // waited for or read to the end.
  const base::RegularFile stampFile = base::readRegularFile(directory + "/disk.stamp", maxStampBytes);
  if (stampFile.status == base::RegularFile::Status::notRegular ||
      stampFile.status == base::RegularFile::Status::tooLarge) {
    throw davoz::SuspendError::io(directory + "/disk.stamp okunamadı: " + stampFile.reason(maxStampBytes));
  }
  const std::string stored(stampFile.bytes.begin(), stampFile.bytes.end());
  const auto current = currentDiskStamp();
  // The stamps must match exactly. Guest memory holds cached file-system state, and running it on
  // a disk that has changed since could corrupt that disk. An empty stored stamp cannot match,
  // because currentDiskStamp yields at least "-".
  if (!current || *current != stored) {
    throw davoz::SuspendError::mismatch("disk askıdan sonra değişmiş (kayıt " + stored + ", şimdi " +
                                        current.value_or("?") + ")");
  }
  // Recorded only after the disk check has passed, so a rejected image leaves no trace in these
  // fields.
  resumedFromImage_ = true;
  resumedDisplayState_ = davoz::SuspendDisplayState::parse(image.info);
  base::logInfo(base::LogTag::suspend, "pencere durumu: " +
          (resumedDisplayState_ ? resumedDisplayState_->infoEntry() : std::string("yok (eski kayıt)")));
  return image;
}

// Returns only with a vetted image. On failure the process ends with status 4, through the run's
// own exit when there is a run, instead of booting a guest on a disk whose saved memory was
// rejected.
davoz::SuspendImage SuspendService::loadResumeImage(const std::string& directory) {
  try {
    return vetResumeImage(directory);
  } catch (const std::exception& e) {
    base::logInfo(base::LogTag::suspend, "devam REDDEDİLDİ: " + describe(e));
    if (env_.parts && env_.parts->run) env_.parts->run->exit(4);
    endRunnerProcess(4);
  }
}

void SuspendService::consumeSuspendImage(const std::string& directory) {
  // Runs before any vCPU, so before the guest can write the disk again.
  bool stillSaved = true;
  if (!env_.settings.keepImage) {
    const auto removal = davoz::SuspendDurability::removeImage(directory);
    if (removal.removed) {
      base::logInfo(base::LogTag::suspend, "kayıt tüketildi: " + directory);
    } else {
      base::logWarning(base::LogTag::suspend, "UYARI: kayıt silinemedi: " + removal.error);
    }
    // Removal can fail halfway. What counts is whether the state itself is gone: leftovers without
    // it cannot be resumed, so the disk's stamp need not be moved.
    stillSaved = !removal.stateGone;
  }
  // An image that stays must not pass the disk check once the guest has written the disk, even
  // when a power cut took the time of those writes with it.
  const auto& disk = env_.settings.disk;
  // With no disk there is no time to advance, and a read-only disk is not written by the guest, so
  // a kept image still fits it.
  if (!stillSaved || !disk || env_.settings.diskReadOnly) return;
  const std::string error = davoz::SuspendDurability::outdateDiskStamp(*disk);
  if (error.empty()) {
    base::logInfo(base::LogTag::suspend, "disk zaman damgası ilerletildi, kalan kayıt bu diskle bir daha açılmaz: " +
                                             *disk);
  } else {
    base::logWarning(base::LogTag::suspend, "UYARI: disk zaman damgası ilerletilemedi: " + error);
  }
}

void SuspendService::reportUnresumable() const {
  const auto& resume = env_.settings.resume;
  if (!resume || resume->empty()) return;
  // The fallback text covers a state.bin that can be examined by now although the resume did not
  // find it earlier.
  const std::string problem = resumeFolderProblem(*resume).value_or("state.bin bulunamadı");
  base::logWarning(base::LogTag::suspend, "UYARI: HV_RESUME " + *resume + ": " + problem +
                                              "; kayıttan devam edilmiyor, VM normal açılıyor");
}

// Schedules the repairs a resumed guest needs. A version in the image means that an agent was
// connected at the time of the suspend, and this alone decides whether one is expected now.
void SuspendService::afterResume(const std::string& info) {
  const std::optional<int> version = agentVersionFromInfo(info);
  auto global = runloop::DispatchQueue::global(base::QoS::defaultQoS);
  // The blocks capture this and run later on a global queue, so the service has to outlive them.
  global->asyncAfter(0.5, [this, version] { reattachAgentAfterResume(version); });
  if (davoz::LinkPulse::shouldPulse(env_.settings.linkPulse, version.has_value())) {
    global->asyncAfter(0.5, [this] { pulseNetworkAfterResume(); });
  }
  resumeCheck_.start(version.has_value(), env_.settings.resumeCheckDelay);
}

void SuspendService::reattachAgentAfterResume(std::optional<int> guestVersion) {
  AgentControl* agent = env_.parts ? env_.parts->agent : nullptr;
  if (!agent) return;  // no agent bridge
  if (guestVersion) {
    // The guest's agent does not know it was suspended and may not greet again, so the session is
    // rebuilt with the version stored in the image. If its port is closed, the agent's own hello
    // is awaited.
    if (agent->resumeAfterSuspend(*guestVersion)) {
      base::logInfo(base::LogTag::suspend, "ajan oturumu yeniden kuruldu (protokol " + std::to_string(*guestVersion) + ")");
    } else {
      base::logInfo(base::LogTag::suspend, "ajan portu kapalı; ajanın kendi hello'su bekleniyor");
    }
  }
  // The guest's clock stood still while it was saved. It is set at once and again 10 s later,
  // which also reaches an agent that was not yet connected the first time.
  auto sync = [agent] { agent->syncClock(); };
  auto global = runloop::DispatchQueue::global(base::QoS::defaultQoS);
  global->async(sync);
  global->asyncAfter(10, sync);
}

// Takes the virtual network links down briefly and up again, so that the guest notices a link
// change and renews what depends on the network. Without a machine or a network device nothing
// happens.
void SuspendService::pulseNetworkAfterResume() {
  auto m = machine();
  if (!m) return;
  auto links = davoz::NetworkLinkControl::linksAmong(m->devices());
  if (links.empty()) return;
  base::logInfo(base::LogTag::suspend, "ağ bağlantısı darbesi: " + std::to_string(links.size()) +
          " virtio-net, 1.5 sn kapalı (konuk NTP/DHCP yenilesin)");
  base::SerialQueue* queue;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Created on first use under the lock and kept afterwards, so the raw pointer stays valid
    // after the lock is released and repeated pulses share one serial queue.
    if (!linkPulse_) linkPulse_ = std::make_unique<base::SerialQueue>("pivla.linkpulse");
    queue = linkPulse_.get();
  }
  davoz::LinkPulse::pulse(std::move(links), davoz::LinkPulse::defaultDownFor, *queue,
                          [] { base::logInfo(base::LogTag::suspend, "ağ bağlantısı yeniden açık"); });
}

}  // namespace pivla
