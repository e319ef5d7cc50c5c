#pragma once
// The file server behind virtio-fs: answers FUSE requests from the shares' confined host
// directories. Node ids map to share-relative paths; file and directory handles are tables.
//
// Threading: no lock of its own. The virtio-fs device makes every call (requests, reset, the
// suspend operations) on its single serial worker queue, one at a time.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vmm/snapshot/StateReader.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/sharedfs/FUSE.h"
#include "vmm/sharedfs/ShareRoot.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

class ShareFS {
 public:
  using Components = std::vector<std::string>;
  using Sink = std::function<void(const std::string&)>;

  struct Node {
    int64_t share = -1;
    Components comps;
    uint64_t nlookup = 0;
    bool operator==(const Node&) const = default;
  };
  struct FileH {
    int32_t fd = -1;
    int64_t share = 0;
    bool writable = false;
    bool operator==(const FileH&) const = default;
  };
  struct DirEntry {
    std::vector<uint8_t> name;
    std::string host;
    uint32_t type = 0;
    bool operator==(const DirEntry&) const = default;
  };
  struct DirH {
    uint64_t node = 0;
    std::vector<DirEntry> entries;
    bool operator==(const DirH&) const = default;
  };

  ShareFS(const std::vector<ShareSpec>& specs, int maxIO, Sink log);
  ~ShareFS();
  ShareFS(const ShareFS&) = delete;
  ShareFS& operator=(const ShareFS&) = delete;

  const std::vector<std::shared_ptr<ShareRoot>>& shares() const { return shares_; }
  int maxIO() const { return maxIO_; }
  // One line per request when present.
  Sink trace;

  // Storage for replies that a caller keeps from one request to the next (the kernel bridge
  // keeps one). A READ reads straight into it, its data starting on a page boundary so that the
  // copy out of it moves whole pages, and no request allocates or clears a buffer of its own.
  // The bytes stay valid until the next request handled into the same buffer.
  class ReplyBuffer {
   public:
    std::span<const uint8_t> bytes() const { return {header(), length_}; }

   private:
    friend class ShareFS;
    static constexpr size_t kPage = 4096;
    // Where `payload` bytes go, right after room for the reply header; keeps the storage when
    // it is large enough and never clears it.
    uint8_t* payloadArea(size_t payload);
    // Writes the header in front of the payload area; `payload` bytes of it are the reply's.
    void seal(uint64_t unique, int32_t linuxErrno, size_t payload);
    uint8_t* header() const { return storage_.get() + kPage - FUSE::outHeaderSize; }
    struct Free {
      void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, Free> storage_;
    size_t capacity_ = 0;  // payload bytes that fit
    size_t length_ = 0;
  };

  // One request buffer to a reply buffer, or nothing when the request gets no reply.
  std::optional<std::vector<uint8_t>> handle(std::span<const uint8_t> request);
  // The same reply, built in the caller's buffer; the span points into it.
  std::optional<std::span<const uint8_t>> handle(std::span<const uint8_t> request,
                                                 ReplyBuffer& reply);
  void reset();
  void closeAll();
  void rebuildNodes();
  // The absolute host path a node stands for. No caller in the product asks it; tests read
  // where renames and restores left a node through it.
  std::optional<std::string> hostPath(uint64_t node) const;

  // Suspend state. The blocker names the first open file that cannot be saved by its path;
  // save fails with SuspendError.refused, restore with truncated, corrupt or mismatch and then
  // leaves the server as it was.
  std::optional<std::string> snapshotBlocker();
  void snapshotSave(StateWriter& w);
  void snapshotRestore(StateReader& r);

  // Read access to the tables, for the device's diagnostics and for tests.
  const std::map<uint64_t, Node>& nodes() const { return nodes_; }
  const std::map<uint64_t, FileH>& files() const { return files_; }
  const std::map<uint64_t, DirH>& dirs() const { return dirs_; }
  uint64_t nextNode() const { return nextNode_; }
  uint64_t nextFH() const { return nextFH_; }

 private:
  using Reader = FUSE::Reader;
  using Header = FUSE::InHeader;
  using Payload = std::vector<uint8_t>;

  struct Resolved {
    int64_t share;
    Components comps;
    uint64_t nlookup;
    std::shared_ptr<ShareRoot> root;
  };
  struct Prepared {
    int64_t share;
    Components comps;
    std::shared_ptr<ShareRoot> root;
    int dirfd;
    std::string host;
    bool exists;
    ~Prepared();
  };

  // What one request came to, before it is laid out in the caller's kind of buffer: no reply,
  // an error, or a payload (held in `payload`, after header room when `headerRoom`, or already
  // written into the caller's ReplyBuffer when `buffered`).
  struct Outcome {
    bool replies = false;
    uint64_t unique = 0;
    int32_t linuxErrno = 0;
    Payload payload;
    bool headerRoom = false;
    std::optional<size_t> buffered;
    size_t payloadSize() const;
  };

  void setUp(const std::vector<ShareSpec>& specs);
  Outcome serve(std::span<const uint8_t> request);
  Payload dispatch(const Header& h, Reader& r, FUSE::Op op, bool& noReply);
  std::string traceName(const Header& h, std::span<const uint8_t> body) const;

  Resolved resolve(uint64_t id) const;
  std::string pathKey(int64_t share, const Components& comps) const;
  uint64_t intern(int64_t share, const Components& comps, bool countLookup);
  void forget(uint64_t id, uint64_t count);
  void renameSubtree(int64_t share, const Components& from, const Components& to);
  uint64_t addFile(int fd, int64_t share, bool writable);
  FUSE::Attr rootAttributes(const Header& h) const;
  FUSE::Attr nodeAttributes(uint64_t id, const Header& h) const;
  FUSE::Attr attributes(const struct stat& st, uint64_t node, bool readOnly,
                        const Header& h) const;
  std::unique_ptr<Prepared> prepareCreate(uint64_t parent, std::span<const uint8_t> raw,
                                          bool exclusive);

  std::optional<Components> resolveOpenFile(int fd, int64_t share) const;

  Payload doInit(const Header& h, Reader& r);
  Payload doLookup(const Header& h, Reader& r);
  Payload doGetattr(const Header& h, Reader& r);
  Payload doSetattr(const Header& h, Reader& r);
  Payload doAccess(const Header& h, Reader& r);
  Payload doStatfs(const Header& h, Reader& r);
  Payload doReadlink(const Header& h, Reader& r);
  Payload doListxattr(const Header& h, Reader& r);
  Payload doOpendir(const Header& h, Reader& r);
  Payload doReaddir(const Header& h, Reader& r, bool plus);
  Payload doReleasedir(const Header& h, Reader& r);
  Payload doOpen(const Header& h, Reader& r);
  Payload doCreate(const Header& h, Reader& r);
  Payload doRead(const Header& h, Reader& r);
  Payload doWrite(const Header& h, Reader& r);
  Payload doRelease(const Header& h, Reader& r);
  Payload doFsync(const Header& h, Reader& r);
  Payload doFallocate(const Header& h, Reader& r);
  Payload doMknod(const Header& h, Reader& r);
  Payload doMkdir(const Header& h, Reader& r);
  Payload doRemove(const Header& h, Reader& r, bool dir);
  Payload doRename(const Header& h, Reader& r, bool two);
  FUSE::Attr direntryAttributes(const DirH& d, size_t pos, const Header& h, uint64_t& nodeid,
                                uint64_t& valid);

  std::vector<std::shared_ptr<ShareRoot>> shares_;
  // Set by a handler whose payload already starts with room for the reply header, so that
  // large READ replies are built in one buffer without a second copy.
  bool payloadHasHeader_ = false;
  // The caller's reply buffer while a request is handled into one; READ then reads into it and
  // sets `buffered_` to the byte count.
  ReplyBuffer* into_ = nullptr;
  std::optional<size_t> buffered_;
  // A failure reported without throwing, for answers given so often that an exception's cost
  // shows (GETXATTR before every write, lookups of missing names): a host errno, or 0.
  int32_t failure_ = 0;
  Payload fail(int32_t hostErrno) {
    failure_ = hostErrno;
    return {};
  }
  int maxIO_ = 0;
  Sink log_;
  double startTime_ = 0;
  std::set<uint32_t> unknownOps_;
  std::map<uint64_t, Node> nodes_;
  std::unordered_map<std::string, uint64_t> byPath_;
  uint64_t nextNode_ = 1;
  std::map<uint64_t, FileH> files_;
  std::map<uint64_t, DirH> dirs_;
  uint64_t nextFH_ = 1;
};

}  // namespace davoz
