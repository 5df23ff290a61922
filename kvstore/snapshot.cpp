#include "kvstore/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "kvstore/internal.h"

namespace merovane::kvstore {

namespace {

// Reads exactly n bytes at offset; kIOError on a failed read, kCorruption when the file ends
// first.
Error ReadExactly(int fd, uint8_t* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::IOError("read error: " + SysError());
    }
    if (r == 0) return Error::Corruption("file ends at offset " + std::to_string(offset));
    buf += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return {};
}

Error WriteExactly(int fd, const uint8_t* buf, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, buf, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::IOError("write error: " + SysError());
    }
    buf += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

// Both meta pages as read in one go, and which of them is current.
struct Metas {
  uint32_t page_size = 0;
  std::vector<uint8_t> bytes;  // pages 0 and 1
  Meta current;
};

// Reads and validates both meta pages. kCorruption when they are not valid, which may be
// passing (a meta page being written) or lasting (a damaged file); the caller tells which.
Result<Metas> ReadMetas(int fd) {
  Result<Metas> result;
  Metas& m = result.value;
  uint8_t head[layout::kMetaEnd];
  if ((result.err = ReadExactly(fd, head, sizeof head, 0))) return result;
  if (Error err = ValidateMeta(head)) {
    result.err = Error::Corruption("meta0 error: " + err.message());
    return result;
  }
  m.page_size = Load32(head + layout::kMetaPageSize);
  if (!ValidPageSize(m.page_size)) {
    result.err = Error::Corruption("meta0 error: invalid page size " + std::to_string(m.page_size));
    return result;
  }
  m.bytes.resize(2 * size_t{m.page_size});
  if ((result.err = ReadExactly(fd, m.bytes.data(), m.bytes.size(), 0))) return result;
  for (int i = 0; i < 2; i++) {
    if (Error err = ValidateMeta(m.bytes.data() + i * m.page_size)) {
      result.err = Error::Corruption("meta" + std::to_string(i) + " error: " + err.message());
      return result;
    }
  }
  Meta m0 = DecodeMeta(m.bytes.data()), m1 = DecodeMeta(m.bytes.data() + m.page_size);
  m.current = m0.txid > m1.txid ? m0 : m1;
  if (m.current.page_size != m.page_size) {
    result.err = Error::Corruption("meta1 error: page size differs from meta0");
    return result;
  }
  if (m.current.pgid < 4 || m.current.root < 2 || m.current.root >= m.current.pgid ||
      m.current.freelist < 2 || m.current.freelist >= m.current.pgid) {
    result.err = Error::Corruption("meta" + std::to_string(m0.txid > m1.txid ? 0 : 1) +
                                   " error: page ids out of range");
    return result;
  }
  return result;
}

// kDone: copied, or failed for good (err says which); kMoved: a commit landed during the copy;
// kInvalid: the meta pages are not valid, which may pass.
enum class Attempt { kDone, kMoved, kInvalid };

// One attempt: meta pages, the commit's pages, meta pages again.
Attempt CopyOnce(int in, int out, const SnapshotOptions& options, SnapshotInfo* info, Error* err) {
  Result<Metas> before = ReadMetas(in);
  if (before.err) {
    *err = before.err;
    return before.err.Is(ErrorKind::kCorruption) ? Attempt::kInvalid : Attempt::kDone;
  }
  const uint32_t P = before.value.page_size;
  const uint64_t pages = before.value.current.pgid;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    *err = Error::IOError("stat error: " + SysError());
    return Attempt::kDone;
  }
  const uint64_t length = std::max<uint64_t>(static_cast<uint64_t>(st.st_size), pages * P);

  // Pages 2 and up in pieces of at most 1 MiB; pages 0 and 1 from the first reading.
  const uint64_t chunk_pages = std::max<uint64_t>(1, (uint64_t{1} << 20) / P);
  std::vector<uint8_t> buf(chunk_pages * P);
  for (uint64_t id = 2; id < pages; id += chunk_pages) {
    const size_t n = static_cast<size_t>(std::min(chunk_pages, pages - id) * P);
    if (Error e = ReadExactly(in, buf.data(), n, id * P)) {
      *err = e;
      return Attempt::kDone;
    }
    if (Error e = WriteExactly(out, buf.data(), n, id * P)) {
      *err = e;
      return Attempt::kDone;
    }
  }
  if (options.test_after_pages_copied) options.test_after_pages_copied();

  Result<Metas> after = ReadMetas(in);
  if (after.err && !after.err.Is(ErrorKind::kCorruption)) {
    *err = after.err;
    return Attempt::kDone;
  }
  if (after.err || after.value.bytes != before.value.bytes) return Attempt::kMoved;

  if (Error e = WriteExactly(out, before.value.bytes.data(), before.value.bytes.size(), 0)) {
    *err = e;
    return Attempt::kDone;
  }
  if (::ftruncate(out, static_cast<off_t>(length)) != 0) {
    *err = Error::IOError("file resize error: " + SysError());
    return Attempt::kDone;
  }
  info->txid = before.value.current.txid;
  info->page_size = P;
  info->pages = pages;
  info->length = length;
  return Attempt::kDone;
}

}  // namespace

Result<SnapshotInfo> CopyLastCommit(const std::string& path, int out_fd, const SnapshotOptions& options) {
  Result<SnapshotInfo> result;
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    result.err = Error::IOError("open " + path + ": " + SysError());
    return result;
  }
  std::minstd_rand jitter(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point invalid_since{};
  auto backoff = std::chrono::microseconds(100);
  for (;;) {
    ++result.value.attempts;
    Error err;
    const Attempt a = CopyOnce(in, out_fd, options, &result.value, &err);
    const auto now = std::chrono::steady_clock::now();
    if (a == Attempt::kDone) {
      result.err = err;
      break;
    }
    if (a == Attempt::kInvalid) {
      if (invalid_since == std::chrono::steady_clock::time_point{}) invalid_since = now;
      if (now - invalid_since >= options.damaged_after) {
        result.err = err;
        break;
      }
    } else {
      invalid_since = {};
    }
    if (now - start >= options.give_up_after) {
      result.err = a == Attempt::kInvalid
                       ? err
                       : Error::Busy("the store file kept changing during the copy (" +
                                     std::to_string(result.value.attempts) + " attempts)");
      break;
    }
    // Commits come in bursts: wait a little, a random part of a growing span, and try again.
    std::this_thread::sleep_for(std::chrono::microseconds(jitter() % (backoff.count() + 1)));
    backoff = std::min(backoff * 2, std::chrono::microseconds(20000));
  }
  ::close(in);
  return result;
}

}  // namespace merovane::kvstore
