// The open store: file, lock, mapping and growth, and the beginning and end of transactions.

#include "kvstore/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kvstore/internal.h"
#include "kvstore/tx_internal.h"

namespace merovane::kvstore {

using namespace layout;

namespace {

// Mapping size for a file of s bytes (at least): doubling from 32 KiB to 1 GiB, then whole GiB.
Result<uint64_t> MmapSize(uint64_t s, uint32_t page_size) {
  for (int i = 15; i <= 30; i++)
    if (s <= (uint64_t{1} << i)) return {uint64_t{1} << i, {}};
  const uint64_t max_map = (uint64_t{1} << 48) - 1;
  if (s > max_map) return {0, Error::Corruption("mmap too large")};
  const uint64_t gib = uint64_t{1} << 30;
  uint64_t sz = s;
  if (sz % gib) sz += gib - sz % gib;
  if (sz % page_size) sz = (sz / page_size + 1) * page_size;
  if (sz > max_map) sz = max_map;
  return {sz, {}};
}

}  // namespace

// ---- FileIO: the real system calls ----

int FileIO::Open(const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
int FileIO::Close(int fd) { return ::close(fd); }
int FileIO::Flock(int fd, int operation) { return ::flock(fd, operation); }
int FileIO::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
ssize_t FileIO::Pread(int fd, void* buf, size_t n, off_t offset) { return ::pread(fd, buf, n, offset); }
ssize_t FileIO::Pwrite(int fd, const void* buf, size_t n, off_t offset) { return ::pwrite(fd, buf, n, offset); }
int FileIO::Ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileIO::Fsync(int fd) { return ::fsync(fd); }
int FileIO::Fdatasync(int fd) { return ::fdatasync(fd); }
void* FileIO::Mmap(size_t length, int prot, int flags, int fd) { return ::mmap(nullptr, length, prot, flags, fd, 0); }
int FileIO::Munmap(void* addr, size_t length) { return ::munmap(addr, length); }
int FileIO::Madvise(void* addr, size_t length, int advice) { return ::madvise(addr, length, advice); }

// ---- DB: the public calls ----

DB::~DB() = default;

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, uint32_t mode, const Options& options) {
  auto db = std::make_unique<DBImpl>();
  db->path_ = path;
  db->options_ = options;
  db->io_ = options.io ? options.io : std::make_shared<FileIO>();
  {
    MutexLock wl(db->writer_mu_);
    if (Error err = db->OpenFile(mode)) {
      db->map_.reset();
      if (db->fd_ >= 0) db->io_->Close(db->fd_);  // releases the lock
      db->fd_ = -1;
      return {nullptr, std::move(err)};
    }
  }
  return {std::move(db), {}};
}

Error DB::Close() { return ImplOf(*this).CloseFile(); }

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  DBImpl& db = ImplOf(*this);
  if (!writable) return db.BeginRead();
  if (db.options_.read_only) return {nullptr, Error::InvalidArgument("database is in read-only mode")};
  return db.BeginWrite();
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  // The transaction lives on this stack frame: a read costs no allocation of its own.
  TxImpl tx(&ImplOf(*this), false);
  if (Error err = ImplOf(*this).StartRead(&tx)) return err;
  Error err = fn(tx);
  if (!err) err = tx.Err();
  Error rb = tx.Rollback();
  return err ? err : rb;
}

Error DB::Update(const std::function<Error(Tx&)>& fn) {
  Result<std::unique_ptr<Tx>> tx = Begin(true);
  if (tx.err) return tx.err;
  Error err = fn(*tx.value);
  if (err) {
    (void)tx.value->Rollback();
    return err;
  }
  return tx.value->Commit();
}

const std::string& DB::Path() const { return ImplOf(*this).path_; }

uint32_t DB::PageSize() const { return ImplOf(*this).page_size_; }

// ---- DBImpl: opening ----

Error DBImpl::OpenFile(uint32_t mode) {
  int flags = options_.read_only ? O_RDONLY : (O_RDWR | O_CREAT);
  fd_ = io_->Open(path_.c_str(), flags, static_cast<mode_t>(mode));
  if (fd_ < 0) return Error::IOError("open " + path_ + ": " + SysError());

  // Lock the whole file, retrying every 50 ms while another process holds it.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (io_->Flock(fd_, (options_.read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return Error::IOError("flock error: " + SysError());
    if (options_.lock_timeout.count() > 0 && std::chrono::steady_clock::now() - start > options_.lock_timeout)
      return Error::Busy("timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  struct stat st;
  if (io_->Fstat(fd_, &st) != 0) return Error::IOError("stat error: " + SysError());
  if (Error err = st.st_size == 0 ? CreateFile() : ReadPageSize()) return err;
  if (Error err = Remap(0, nullptr)) return err;
  return LoadMeta();
}

Error DBImpl::CreateFile() {
  if (!ValidPageSize(options_.page_size)) return Error::InvalidArgument("invalid page size");
  page_size_ = options_.page_size;
  const uint32_t P = page_size_;
  // Two meta pages (transactions 0 and 1), an empty free list and an empty top-level leaf.
  std::vector<uint8_t> buf(4 * size_t{P}, 0);
  for (uint64_t i = 0; i < 2; i++) {
    uint8_t* p = buf.data() + i * P;
    Store64(p + kPageId, i);
    Store16(p + kPageFlags, kMetaPage);
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.page_size = P;
    m.root = 3;
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    EncodeMeta(m, p);
  }
  Store64(buf.data() + 2 * P + kPageId, 2);
  Store16(buf.data() + 2 * P + kPageFlags, kFreelistPage);
  Store64(buf.data() + 3 * P + kPageId, 3);
  Store16(buf.data() + 3 * P + kPageFlags, kLeafPage);
  if (Error err = WriteAll(buf.data(), buf.size(), 0)) return err;
  if (io_->Fsync(fd_) != 0) return Error::IOError("sync error: " + SysError());
  return {};
}

Error DBImpl::ReadPageSize() {
  // A file shorter than a full first page keeps the default page size; mapping it then fails
  // with "file size too small" or a meta page error.
  uint8_t buf[4096];
  ssize_t n;
  do {
    n = io_->Pread(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::IOError("read error: " + SysError());
  if (n != static_cast<ssize_t>(sizeof buf)) return {};
  if (Error err = ValidateMeta(buf)) return Error::Corruption("meta0 error: " + err.message());
  uint32_t P = Load32(buf + kMetaPageSize);
  if (!ValidPageSize(P)) return Error::Corruption("meta0 error: invalid page size " + std::to_string(P));
  page_size_ = P;
  return {};
}

Error DBImpl::LoadMeta() {
  // The current meta page, and the bounds its fields must keep.
  const uint8_t* data = map_->data;
  Meta m0 = DecodeMeta(data), m1 = DecodeMeta(data + page_size_);
  meta_ = m0.txid > m1.txid ? m0 : m1;
  const Meta& m = meta_;
  const std::string meta_name = "meta" + std::to_string(m0.txid > m1.txid ? 0 : 1);
  uint64_t pages_in_file = std::min<uint64_t>(file_size_, map_->len) / page_size_;
  if (m.pgid < 2 || m.pgid > pages_in_file)
    return Error::Corruption(meta_name + " error: high-water mark " + std::to_string(m.pgid) + " outside the file");
  if (m.root < 2 || m.root >= m.pgid)
    return Error::Corruption(meta_name + " error: root page " + std::to_string(m.root) + " out of range");
  if (m.freelist < 2 || m.freelist >= m.pgid)
    return Error::Corruption(meta_name + " error: free-list page " + std::to_string(m.freelist) + " out of range");
  const uint8_t* fp = data + m.freelist * page_size_;
  uint64_t overflow = Load32(fp + kPageOverflow);
  if (m.freelist + overflow >= m.pgid) return PageCorruption(m.freelist, "overflow runs past the high-water mark");
  if (Error err = freelist_.Read(fp, (overflow + 1) * page_size_, m.freelist, m.pgid)) return err;
  opened_ = true;
  Publish();
  return {};
}

// ---- DBImpl: the file and its mapping ----

Error DBImpl::WriteAll(const uint8_t* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    size_t piece = std::min<size_t>(n, kMaxValueSize);
    ssize_t w = io_->Pwrite(fd_, buf, piece, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::IOError("write error: " + SysError());
    }
    if (w == 0) return Error::IOError("write error: short write");
    buf += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

Error DBImpl::SyncData() {
  if (io_->Fdatasync(fd_) != 0) return Error::IOError("sync error: " + SysError());
  return {};
}

Error DBImpl::Remap(uint64_t min_size, TxImpl* tx) {
  struct stat st;
  if (io_->Fstat(fd_, &st) != 0) return Error::IOError("mmap stat error: " + SysError());
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (file_size < 2ULL * page_size_) return Error::Corruption("file size too small");
  Result<uint64_t> size = MmapSize(std::max(file_size, min_size), page_size_);
  if (size.err) return size.err;
  if (!options_.no_grow_sync && !options_.read_only) {
    if (file_size < size.value) {
      if (io_->Ftruncate(fd_, static_cast<off_t>(size.value)) != 0)
        return Error::IOError("file resize error: " + SysError());
      file_size = size.value;
    }
    if (io_->Fsync(fd_) != 0) return Error::IOError("file sync error: " + SysError());
  }
  void* p = io_->Mmap(size.value, PROT_READ, MAP_SHARED | options_.mmap_flags, fd_);
  if (p == MAP_FAILED) return Error::IOError("mmap error: " + SysError());
  auto map = std::make_shared<Mapping>();
  map->data = static_cast<const uint8_t*>(p);
  map->len = size.value;
  map->io = io_;
  if (io_->Madvise(p, size.value, MADV_RANDOM) != 0) return Error::IOError("madvise: " + SysError());
  if (Error err = ValidateMeta(map->data)) return Error::Corruption("meta0 error: " + err.message());
  if (Error err = ValidateMeta(map->data + page_size_)) return Error::Corruption("meta1 error: " + err.message());
  // The old mapping stays with the snapshots and transactions that still read it.
  map_ = map;
  file_size_ = file_size;
  Publish();
  if (tx) tx->SwitchMapping(map);
  return {};
}

// ---- DBImpl: publishing snapshots ----

void DBImpl::Publish() {
  if (!opened_) return;
  auto s = std::make_unique<Snapshot>();
  s->meta = meta_;
  s->map = map_;
  s->page_limit = std::min<uint64_t>(meta_.pgid, std::min<uint64_t>(file_size_, map_->len) / page_size_);
  Replace(s.release());
}

void DBImpl::Replace(Snapshot* next) {
  Snapshot* old = current_.exchange(next, std::memory_order_seq_cst);
  MutexLock rl(reclaim_mu_);
  if (old) retired_.push_back(old);
  (void)Reclaim();
}

uint64_t DBImpl::Reclaim() {
  // A slot may briefly name a snapshot that is already freed (a reader that claimed it too
  // late and is about to retry, see StartRead): addresses are only compared, never followed,
  // unless they are the current snapshot or a retired one, both still alive here.
  const Snapshot* current = current_.load(std::memory_order_seq_cst);
  std::vector<const Snapshot*> held;
  for (ReaderSlotChunk* c = &slots_; c; c = c->next.load(std::memory_order_acquire))
    for (ReaderSlot& slot : c->slots)
      if (const Snapshot* p = slot.snapshot.load(std::memory_order_seq_cst)) held.push_back(p);
  auto is_held = [&](const Snapshot* p) { return std::find(held.begin(), held.end(), p) != held.end(); };
  uint64_t oldest = UINT64_MAX;
  if (current && is_held(current)) oldest = current->meta.txid;
  size_t kept = 0;
  for (Snapshot* r : retired_) {
    if (is_held(r)) {
      oldest = std::min(oldest, r->meta.txid);
      retired_[kept++] = r;
    } else {
      delete r;  // releases its mapping when no snapshot or transaction holds it any more
    }
  }
  retired_.resize(kept);
  return oldest;
}

// ---- DBImpl: closing ----

DBImpl::~DBImpl() {
  (void)CloseFile();
  // Every transaction has ended (see db.h), so no slot names a snapshot any more.
  {
    MutexLock rl(reclaim_mu_);
    for (Snapshot* s : retired_) delete s;
    retired_.clear();
  }
  delete current_.exchange(nullptr);
  for (ReaderSlotChunk* c = slots_.next.load(); c;) {
    ReaderSlotChunk* next = c->next.load();
    delete c;
    c = next;
  }
}

Error DBImpl::CloseFile() {
  MutexLock wl(writer_mu_);
  if (!opened_ && fd_ < 0) return {};
  opened_ = false;
  Replace(nullptr);
  // New transactions now fail. Read transactions still open hold their snapshot and its
  // mapping; the last of them releases it (EndRead).
  Error result;
  std::shared_ptr<Mapping> map = std::move(map_);
  if (map && map.use_count() == 1) {
    if (io_->Munmap(const_cast<uint8_t*>(map->data), map->len) != 0)
      result = Error::IOError("unmap error: " + SysError());
    map->data = nullptr;
  }
  map.reset();
  if (fd_ >= 0) {
    if (!options_.read_only) io_->Flock(fd_, LOCK_UN);
    if (io_->Close(fd_) != 0 && !result) result = Error::IOError("db file close: " + SysError());
    fd_ = -1;
  }
  return result;
}

// ---- DBImpl: transactions begin and end ----

namespace {

// Where a thread looks first for a free reader slot. Threads get different starting slots, so
// that a thread mostly finds its own slot free and in its own core's cache.
std::atomic<size_t> next_slot_hint{0};
thread_local size_t slot_hint = SIZE_MAX;

size_t SlotHint() {
  if (slot_hint == SIZE_MAX) slot_hint = next_slot_hint.fetch_add(1, std::memory_order_relaxed);
  return slot_hint % ReaderSlotChunk::kSlots;
}

}  // namespace

ReaderSlot* DBImpl::ClaimSlot(const Snapshot* s) {
  const size_t hint = SlotHint();
  for (ReaderSlotChunk* chunk = &slots_;;) {
    for (size_t k = 0; k < ReaderSlotChunk::kSlots; k++) {
      ReaderSlot& slot = chunk->slots[(hint + k) % ReaderSlotChunk::kSlots];
      const Snapshot* expected = nullptr;
      if (slot.snapshot.load(std::memory_order_relaxed) == nullptr &&
          slot.snapshot.compare_exchange_strong(expected, s, std::memory_order_seq_cst))
        return &slot;
    }
    // Every slot of this chunk is taken: go on to the next, adding it when there is none (the
    // reader that loses the race to add it uses the winner's).
    ReaderSlotChunk* next = chunk->next.load(std::memory_order_acquire);
    if (!next) {
      auto fresh = std::make_unique<ReaderSlotChunk>();
      if (chunk->next.compare_exchange_strong(next, fresh.get(), std::memory_order_acq_rel)) next = fresh.release();
    }
    chunk = next;
  }
}

// A read transaction begins without a lock:
//  1. it loads the current snapshot s and claims a free slot by writing s's address into it,
//  2. it loads current_ again; while that is not s, it writes the newer address into its slot
//     and checks again. Only then does it read s.
// Why s cannot be freed under it: the writer frees a snapshot only after replacing it in
// current_ and then finding no slot that names it (Reclaim), and all these loads, stores and
// exchanges are sequentially consistent. If the reader's last load of current_ returned s, that
// load came before the exchange that replaced s, so the reader's slot write came before it too,
// and the writer's scan, which comes after the exchange, sees s in the slot and keeps it. A
// reader that read current_ before an exchange and wrote its slot after the scan finds current_
// changed in step 2 and never reads the stale address (which the scan only compares). The same
// argument covers the mapping (the snapshot holds it) and the free list: the oldest txid the
// writer computes from the slots includes every reader that could still read an older commit;
// a reader it misses can only end up on the current commit, whose pages are not pending.
Error DBImpl::StartRead(TxImpl* tx) {
  Snapshot* s = current_.load(std::memory_order_seq_cst);
  if (!s) {
    tx->open_ = false;
    return Error::InvalidArgument("database not open");
  }
  ReaderSlot* slot = ClaimSlot(s);
  for (;;) {
    Snapshot* now = current_.load(std::memory_order_seq_cst);
    if (now == s) break;
    if (!now) {
      EndRead(slot);
      tx->open_ = false;
      return Error::InvalidArgument("database not open");
    }
    s = now;
    slot->snapshot.store(s, std::memory_order_seq_cst);
  }
  tx->slot_ = slot;
  tx->meta_ = s->meta;
  tx->data_ = s->map->data;
  tx->map_len_ = s->map->len;
  tx->page_limit_ = s->page_limit;
  tx->root_->root_ = s->meta.root;
  return {};
}

Result<std::unique_ptr<Tx>> DBImpl::BeginRead() {
  auto tx = std::make_unique<TxImpl>(this, false);
  if (Error err = StartRead(tx.get())) return {nullptr, std::move(err)};
  return {std::move(tx), {}};
}

// The writer lock taken here is released by the transaction when it ends (EndWrite), in a
// later call that the analysis cannot connect to this one.
Result<std::unique_ptr<Tx>> DBImpl::BeginWrite() MEROVANE_NO_THREAD_SAFETY_ANALYSIS {
  writer_mu_.lock();
  Result<std::unique_ptr<Tx>> tx = StartWrite();
  if (tx.err) writer_mu_.unlock();
  return tx;
}

Result<std::unique_ptr<Tx>> DBImpl::StartWrite() {
  if (!opened_) return {nullptr, Error::InvalidArgument("database not open")};
  auto tx = std::make_unique<TxImpl>(this, true);
  tx->meta_ = meta_;
  tx->meta_.txid += 1;
  tx->SwitchMapping(map_);
  tx->page_limit_ = std::min<uint64_t>(meta_.pgid, std::min<uint64_t>(file_size_, map_->len) / page_size_);
  tx->root_->root_ = meta_.root;
  // Pages freed by commits that no open reader can still see become free for this one.
  uint64_t oldest;
  {
    MutexLock rl(reclaim_mu_);
    oldest = Reclaim();
  }
  if (oldest > 0) freelist_.Release(oldest - 1);
  rwtx_ = tx.get();
  return {std::move(tx), {}};
}

void DBImpl::AssertWriter(const TxImpl* tx) const MEROVANE_NO_THREAD_SAFETY_ANALYSIS {
  assert(rwtx_ == tx);
  (void)tx;
}

void DBImpl::EndWrite() {
  rwtx_ = nullptr;
  writer_mu_.unlock();
}

void DBImpl::EndRead(ReaderSlot* slot) {
  slot->snapshot.store(nullptr, std::memory_order_seq_cst);
  // While the store is open the writer frees what this reader held. After Close there is no
  // writer: this reader frees it. Close's own scan either saw this slot empty, or its
  // exchange to nullptr came before the load below (both are sequentially consistent).
  if (current_.load(std::memory_order_seq_cst) == nullptr) {
    MutexLock rl(reclaim_mu_);
    (void)Reclaim();
  }
}

}  // namespace merovane::kvstore
