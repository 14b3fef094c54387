// A file that samples are written to as fast as they come: small pieces
// gather in a buffer of 1 MiB, large ones go to the file straight from the
// caller's memory in one gathering write together with what the buffer
// holds, so a picture is neither copied once more nor cut into many system
// calls. The first failure is kept (and later writes are dropped), so the
// caller can say which file could not be written and why.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

class OutputFile {
 public:
  static constexpr size_t kBufferBytes = size_t{1} << 20;
  // Writes at least this large skip the buffer. Copying a whole SD
  // recording's pictures (30 KiB each) into the buffer first made extract
  // slower by a third than writing each straight out.
  static constexpr size_t kDirectBytes = size_t{16} << 10;

  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates or truncates `path`; false (with Error() set) when it cannot.
  bool Open(const std::string& path);
  bool IsOpen() const { return m_fd >= 0; }
  // Gives the open file another name (an existing file of that name is
  // replaced); false (with Error() set) when it cannot.
  bool Rename(const std::string& path);
  const std::string& Path() const { return m_path; }

  void Write(const void* data, size_t size);
  // The pieces in order, as one write.
  void Write(const iovec* pieces, int count);

  // Writes out what the buffer holds.
  bool Flush();
  // Flushes and closes; false when any write failed or the close did.
  bool Close();

  bool Failed() const { return !m_error.empty(); }
  // "<path>: <reason>" of the first failure, empty without one.
  const std::string& Error() const { return m_error; }

 private:
  // Writes the buffered bytes and then `pieces` with as few system calls
  // as the system allows; false on failure.
  bool WriteOut(const iovec* pieces, int count);
  void Fail(int error);

  int m_fd = -1;
  std::string m_path;
  std::unique_ptr<uint8_t[]> m_buffer;
  size_t m_used = 0;
  std::string m_error;
  std::vector<iovec> m_pieces;  // WriteOut's list, kept to save its allocations
};

}  // namespace host
