/*
 * Collects small writes in memory and passes large ones on with writev, keeping the bytes in the
 * order of the calls. Write decides between the two ways, and both end in WriteOut, which sends
 * the buffer first. Once Fail has stored an error, Write and WriteOut do nothing until Open clears
 * it.
 */
#include "host/OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace host {

namespace {
#ifdef IOV_MAX
constexpr int kMaxPieces = IOV_MAX;
#else
constexpr int kMaxPieces = 1024;
#endif
}  // namespace

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Open(const std::string& path) {
  Close();
  m_path = path;
  // A caller that needs the previous file's result calls Close itself first, since its error is
  // cleared here.
  m_error.clear();
  m_used = 0;
  m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (m_fd < 0) {
    Fail(errno);
    return false;
  }
  return true;
}

bool OutputFile::Rename(const std::string& path) {
  if (m_fd < 0 || Failed()) return false;
  if (::rename(m_path.c_str(), path.c_str()) != 0) {
    Fail(errno);
    return false;
  }
  m_path = path;
  return true;
}

void OutputFile::Fail(int error) {
  if (m_error.empty()) m_error = m_path + ": " + std::strerror(error);
}

void OutputFile::Write(const void* data, size_t size) {
  iovec piece{const_cast<void*>(data), size};
  Write(&piece, 1);
}

void OutputFile::Write(const iovec* pieces, int count) {
  if (m_fd < 0 || Failed() || count <= 0) return;
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (total == 0) return;
  if (total >= kDirectBytes) {
    WriteOut(pieces, count);
    return;
  }
  // A total below 16 KiB always fits once the 1 MiB buffer has been emptied.
  if (m_used + total > kBufferBytes && !WriteOut(nullptr, 0)) return;
  if (!m_buffer) m_buffer = std::make_unique<uint8_t[]>(kBufferBytes);
  for (int i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    std::memcpy(m_buffer.get() + m_used, pieces[i].iov_base, pieces[i].iov_len);
    m_used += pieces[i].iov_len;
  }
}

bool OutputFile::WriteOut(const iovec* pieces, int count) {
  if (m_fd < 0 || Failed()) return false;
  std::vector<iovec>& all = m_pieces;
  all.clear();
  if (m_used > 0) all.push_back({m_buffer.get(), m_used});
  for (int i = 0; i < count; ++i)
    if (pieces[i].iov_len > 0) all.push_back(pieces[i]);
  // The list still points into the buffer, so nothing may be added to it before the loop ends.
  m_used = 0;
  size_t next = 0;
  while (next < all.size()) {
    const int batch = static_cast<int>(std::min<size_t>(all.size() - next, static_cast<size_t>(kMaxPieces)));
    const ssize_t written = ::writev(m_fd, all.data() + next, batch);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
      return false;
    }
    if (written == 0) {
      Fail(EIO);
      return false;
    }
    // A short write goes on from where it stopped.
    size_t left = static_cast<size_t>(written);
    while (next < all.size() && left >= all[next].iov_len) left -= all[next++].iov_len;
    // With pieces of 100 and 50 bytes and 120 written, the first is passed over and the second
    // goes on 20 bytes in, with 30 left.
    if (left > 0) {
      all[next].iov_base = static_cast<uint8_t*>(all[next].iov_base) + left;
      all[next].iov_len -= left;
    }
  }
  return true;
}

bool OutputFile::Flush() { return m_used == 0 ? !Failed() : WriteOut(nullptr, 0); }

bool OutputFile::Close() {
  if (m_fd < 0) return !Failed();
  Flush();
  // Closing can report a write error too; Fail keeps an earlier one.
  if (::close(m_fd) != 0) Fail(errno);
  m_fd = -1;
  m_buffer.reset();
  m_used = 0;
  return !Failed();
}

}  // namespace host
