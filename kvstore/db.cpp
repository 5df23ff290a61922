// The open store: file, lock, mapping and growth, transactions and commit.

#include "kvstore/db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "kvstore/internal.h"
#include "kvstore/tx_internal.h"

namespace merovane::kvstore {

namespace {

std::string SysError() { return std::strerror(errno); }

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

bool ValidPageSize(uint32_t p) { return p >= kMinPageSize && p <= kMaxPageSize && (p & (p - 1)) == 0; }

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

// ---- DB ----

DB::DB() : s_(std::make_unique<State>()) {}

DB::~DB() {
  if (s_ && s_->fd >= 0) (void)Close();
}

uint32_t DB::PageSize() const { return s_->page_size; }

// Writes all of buf at offset, in pieces of at most 2147483646 bytes.
Error WriteAll(DB::State& s, const uint8_t* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    size_t piece = std::min<size_t>(n, kMaxValueSize);
    ssize_t w = s.io->Pwrite(s.fd, buf, piece, static_cast<off_t>(offset));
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

Error SyncData(DB::State& s) {
  if (s.io->Fdatasync(s.fd) != 0) return Error::IOError("sync error: " + SysError());
  return {};
}

// Replaces the mapping by one of at least min_size bytes (growing the file to the mapping's
// length when grow-sync is on). The caller holds the writer lock or has the store to itself.
// Transactions keep the mapping they began with; tx, when given, is the write transaction that
// moves on to the new one (keeping the old, which its nodes may still point into).
Error Remap(DB::State& s, uint64_t min_size, Tx* tx) {
  struct stat st;
  if (s.io->Fstat(s.fd, &st) != 0) return Error::IOError("mmap stat error: " + SysError());
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (file_size < 2ULL * s.page_size) return Error::Corruption("file size too small");
  Result<uint64_t> size = MmapSize(std::max(file_size, min_size), s.page_size);
  if (size.err) return size.err;
  if (!s.options.no_grow_sync && !s.options.read_only) {
    if (file_size < size.value) {
      if (s.io->Ftruncate(s.fd, static_cast<off_t>(size.value)) != 0)
        return Error::IOError("file resize error: " + SysError());
      file_size = size.value;
    }
    if (s.io->Fsync(s.fd) != 0) return Error::IOError("file sync error: " + SysError());
  }
  void* p = s.io->Mmap(size.value, PROT_READ, MAP_SHARED | s.options.mmap_flags, s.fd);
  if (p == MAP_FAILED) return Error::IOError("mmap error: " + SysError());
  auto map = std::make_shared<Mapping>();
  map->data = static_cast<const uint8_t*>(p);
  map->len = size.value;
  map->io = s.io;
  if (s.io->Madvise(p, size.value, MADV_RANDOM) != 0) return Error::IOError("madvise: " + SysError());
  if (Error err = ValidateMeta(map->data)) return Error::Corruption("meta0 error: " + err.message());
  if (Error err = ValidateMeta(map->data + s.page_size)) return Error::Corruption("meta1 error: " + err.message());
  std::shared_ptr<Mapping> old;
  {
    std::lock_guard<std::mutex> ml(s.meta_mu);
    old = std::move(s.map);
    s.map = map;
    s.file_size = file_size;
  }
  if (tx) Impl::SwitchMapping(*tx, map);
  return {};
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, uint32_t mode, const Options& options) {
  std::unique_ptr<DB> db(new DB());
  db->path_ = path;
  State& s = *db->s_;
  s.options = options;
  s.io = options.io ? options.io : std::make_shared<FileIO>();

  int flags = options.read_only ? O_RDONLY : (O_RDWR | O_CREAT);
  s.fd = s.io->Open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (s.fd < 0) return {nullptr, Error::IOError("open " + path + ": " + SysError())};

  auto fail = [&](Error err) -> Result<std::unique_ptr<DB>> {
    s.map.reset();
    s.io->Close(s.fd);  // releases the lock
    s.fd = -1;
    return {nullptr, std::move(err)};
  };

  // Lock the whole file, retrying every 50 ms while another process holds it.
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (s.io->Flock(s.fd, (options.read_only ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(Error::IOError("flock error: " + SysError()));
    if (options.lock_timeout.count() > 0 && std::chrono::steady_clock::now() - start > options.lock_timeout)
      return fail(Error::Busy("timeout"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  struct stat st;
  if (s.io->Fstat(s.fd, &st) != 0) return fail(Error::IOError("stat error: " + SysError()));
  if (st.st_size == 0) {
    if (!ValidPageSize(options.page_size)) return fail(Error("invalid page size"));
    s.page_size = options.page_size;
    const uint32_t P = s.page_size;
    std::vector<uint8_t> buf(4 * size_t{P}, 0);
    for (uint64_t i = 0; i < 2; i++) {
      uint8_t* p = buf.data() + i * P;
      Store64(p, i);
      Store16(p + 8, kMetaPage);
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
    Store64(buf.data() + 2 * P, 2);
    Store16(buf.data() + 2 * P + 8, kFreelistPage);
    Store64(buf.data() + 3 * P, 3);
    Store16(buf.data() + 3 * P + 8, kLeafPage);
    if (Error err = WriteAll(s, buf.data(), buf.size(), 0)) return fail(err);
    if (s.io->Fsync(s.fd) != 0) return fail(Error::IOError("sync error: " + SysError()));
  } else {
    uint8_t buf[4096];
    ssize_t n = s.io->Pread(s.fd, buf, sizeof buf, 0);
    if (n == static_cast<ssize_t>(sizeof buf)) {
      if (Error err = ValidateMeta(buf)) return fail(Error::Corruption("meta0 error: " + err.message()));
      uint32_t P = Load32(buf + 24);
      if (!ValidPageSize(P)) return fail(Error::Corruption("meta0 error: invalid page size " + std::to_string(P)));
      s.page_size = P;
    }
  }

  if (Error err = Remap(s, 0, nullptr)) return fail(err);

  // The current meta page, and the bounds its fields must keep.
  const uint8_t* data = s.map->data;
  Meta m0 = DecodeMeta(data), m1 = DecodeMeta(data + s.page_size);
  s.meta = m0.txid > m1.txid ? m0 : m1;
  const Meta& m = s.meta;
  int cur = m0.txid > m1.txid ? 0 : 1;
  uint64_t pages_in_file = std::min<uint64_t>(s.file_size, s.map->len) / s.page_size;
  if (m.pgid < 2 || m.pgid > pages_in_file)
    return fail(Error::Corruption("meta" + std::to_string(cur) + " error: high-water mark " + std::to_string(m.pgid) +
                      " outside the file"));
  if (m.root < 2 || m.root >= m.pgid)
    return fail(Error::Corruption("meta" + std::to_string(cur) + " error: root page " + std::to_string(m.root) +
                      " out of range"));
  if (m.freelist < 2 || m.freelist >= m.pgid)
    return fail(Error::Corruption("meta" + std::to_string(cur) + " error: free-list page " + std::to_string(m.freelist) +
                      " out of range"));
  const uint8_t* fp = data + m.freelist * s.page_size;
  uint64_t overflow = Load32(fp + 12);
  if (m.freelist + overflow >= m.pgid)
    return fail(Error::Corruption(PageError(m.freelist, "overflow runs past the high-water mark")));
  if (Error err = s.freelist.Read(fp, (overflow + 1) * s.page_size, m.freelist, m.pgid))
    return fail(Error::Corruption(err.message()));
  s.opened = true;
  return {std::move(db), {}};
}

Error DB::Close() {
  State& s = *s_;
  std::lock_guard<std::mutex> wl(s.writer_mu);
  {
    std::lock_guard<std::mutex> ml(s.meta_mu);
    if (!s.opened && s.fd < 0) return {};
    s.opened = false;
  }
  // New transactions now fail. Read transactions still open hold the mapping; the last of
  // them releases it.
  Error result;
  std::shared_ptr<Mapping> map;
  {
    std::lock_guard<std::mutex> ml(s.meta_mu);
    map = std::move(s.map);
  }
  if (map && map.use_count() == 1) {
    if (s.io->Munmap(const_cast<uint8_t*>(map->data), map->len) != 0) result = Error("unmap error: " + SysError());
    map->data = nullptr;
  }
  map.reset();
  if (s.fd >= 0) {
    if (!s.options.read_only) s.io->Flock(s.fd, LOCK_UN);
    if (s.io->Close(s.fd) != 0 && !result) result = Error("db file close: " + SysError());
    s.fd = -1;
  }
  return result;
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  State& s = *s_;
  if (!writable) {
    std::lock_guard<std::mutex> ml(s.meta_mu);
    if (!s.opened) return {nullptr, Error("database not open")};
    std::unique_ptr<Tx> tx(new Tx(this, false));
    tx->meta_ = s.meta;
    tx->map_ = s.map;
    tx->page_limit_ = std::min<uint64_t>(s.meta.pgid, std::min<uint64_t>(s.file_size, s.map->len) / s.page_size);
    tx->root_->root_ = s.meta.root;
    s.readers.push_back(s.meta.txid);
    return {std::move(tx), {}};
  }
  if (s.options.read_only) return {nullptr, Error("database is in read-only mode")};
  s.writer_mu.lock();
  std::lock_guard<std::mutex> ml(s.meta_mu);
  if (!s.opened) {
    s.writer_mu.unlock();
    return {nullptr, Error("database not open")};
  }
  std::unique_ptr<Tx> tx(new Tx(this, true));
  tx->meta_ = s.meta;
  tx->meta_.txid += 1;
  tx->map_ = s.map;
  tx->page_limit_ = std::min<uint64_t>(s.meta.pgid, std::min<uint64_t>(s.file_size, s.map->len) / s.page_size);
  tx->root_->root_ = s.meta.root;
  uint64_t oldest = UINT64_MAX;
  for (uint64_t r : s.readers) oldest = std::min(oldest, r);
  if (oldest > 0) s.freelist.Release(oldest - 1);
  s.rwtx = tx.get();
  return {std::move(tx), {}};
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  Result<std::unique_ptr<Tx>> tx = Begin(false);
  if (tx.err) return tx.err;
  Error err = fn(*tx.value);
  if (!err) err = tx.value->Err();
  Error rb = tx.value->Rollback();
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

}  // namespace merovane::kvstore
