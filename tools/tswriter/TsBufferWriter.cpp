/*
 * Plays transport stream files into a ring of numbered data files and keeps an index file that
 * names them and tells how far the newest is filled. Start loads the sources and creates the
 * files; then Run, paced by the stream's clock, or WriteBytes and WriteFiles, unpaced, pull units
 * from NextUnit and gather them in m_pending. Flush passes the gathered bytes on to the data
 * files, the tee and the copy. A zap switches to the next source, after which PAT and PMT versions
 * are shifted to count on. Before Start the writing methods do nothing, and Stop ends the session.
 */
#include "tools/tswriter/TsBufferWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/win32/file.h"
#include "platform/win32/handle.h"
#include "platform/win32/strings.h"

namespace fs = std::filesystem;

namespace tswriter {

namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr int kPatPid = 0;
constexpr uint8_t kPatTableId = 0x00;
constexpr uint8_t kPmtTableId = 0x02;
constexpr double kPcrClock = 27e6;
// The 33-bit PCR base wraps after this many seconds.
constexpr double kPcrWrapSeconds = 8589934592.0 / 90000.0;
// A PCR step backwards or larger than this is a discontinuity (a loop of
// the source, a cut), not elapsed time.
constexpr double kMaxPcrStepSeconds = 10.0;
// Shorter waits are not slept: the bytes are written with the next ones.
constexpr double kMinSleepSeconds = 0.005;
constexpr auto kControlFileInterval = std::chrono::milliseconds(100);
// Waits are cut into slices so that a stop or zap request is noticed soon, not after the whole
// wait.
constexpr auto kSleepSlice = std::chrono::milliseconds(20);

bool IsValid(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }

std::wstring Wide(const fs::path& p) { return platform::FromUtf8(p.string()); }

void PutLe(std::string* out, uint64_t v, int bytes) {
  // Low byte first, whatever the byte order of the host.
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Crc32Table {
  uint32_t entries[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      // Entry i is what eight single-bit steps make of a top byte i, so Crc32Mpeg2 can take a
      // whole byte per lookup.
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
      entries[i] = c;
    }
  }
};

int PidOf(const uint8_t* p) { return ((p[1] & 0x1F) << 8) | p[2]; }
bool PayloadStarts(const uint8_t* p) { return (p[1] & 0x40) != 0; }

// Offset of the payload in the packet, or -1 when there is none.
int PayloadOffset(const uint8_t* p) {
  // Of these two bits the upper announces an adaptation field, the lower a payload.
  const int control = (p[3] >> 4) & 0x3;
  int offset = 4;
  // The length byte does not count itself. A length of 183 gives offset 188, which leaves no
  // payload even if the header announces one.
  if (control & 0x2) offset += 1 + p[4];
  if (!(control & 0x1) || offset >= static_cast<int>(kPacketSize)) return -1;
  return offset;
}

// The 27 MHz PCR of the packet, when its adaptation field carries one.
bool PcrOf(const uint8_t* p, uint64_t* pcr) {
  const int control = (p[3] >> 4) & 0x3;
  // A PCR needs a field length of at least 7: the flags byte and six PCR bytes.
  if (!(control & 0x2) || p[4] < 7 || !(p[5] & 0x10)) return false;
  // The base counts at 90 kHz and is scaled by 300 below, so a base of 90000 becomes 27000000, one
  // second.
  const uint64_t base = (static_cast<uint64_t>(p[6]) << 25) | (static_cast<uint64_t>(p[7]) << 17) |
                        (static_cast<uint64_t>(p[8]) << 9) | (static_cast<uint64_t>(p[9]) << 1) | (p[10] >> 7);
  const uint64_t extension = (static_cast<uint64_t>(p[10] & 0x01) << 8) | p[11];
  *pcr = base * 300 + extension;
  return true;
}

// Finds the first packet: a sync byte counts if another follows one packet later, or if the data
// ends before that place. Only the first 188 offsets are tried, since packets repeat at that
// distance. Without a match the result is the size of the data, which callers treat as no packets
// at all.
size_t SyncOffset(const std::vector<uint8_t>& b) {
  for (size_t o = 0; o < b.size() && o < kPacketSize; ++o) {
    if (b[o] != kSyncByte) continue;
    if (o + kPacketSize >= b.size() || b[o + kPacketSize] == kSyncByte) return o;
  }
  return b.size();
}

}  // namespace

uint32_t Crc32Mpeg2(const uint8_t* data, size_t size) {
  // The table is built once, on the first call.
  static const Crc32Table table;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table.entries[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

TsBufferWriter::TsBufferWriter(TsBufferWriterOptions options)
    : m_options(std::move(options)), m_indexFile(INVALID_HANDLE_VALUE), m_dataFile(INVALID_HANDLE_VALUE) {
  // Rounded down to whole packets, but at least one: 1000 becomes 940, and 100 becomes 188. A size
  // of 0 would keep WriteToFiles adding files without end.
  m_options.fileSize = std::max<uint64_t>(m_options.fileSize / kPacketSize, 1) * kPacketSize;
  m_options.fileCount = std::max(m_options.fileCount, 1);
  m_options.chunkBytes = std::max<uint32_t>(m_options.chunkBytes, kPacketSize);
}

// The files stay on disk; only the handles are closed.
TsBufferWriter::~TsBufferWriter() { Stop(false); }

bool TsBufferWriter::LoadSource(const fs::path& path, Source* source, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot open " + path.string();
    return false;
  }
  source->path = path;
  source->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (source->bytes.empty()) {
    if (error) *error = path.string() + " is empty";
    return false;
  }
  const auto& b = source->bytes;
  // The first packet with a PCR decides which PID serves as the clock of this source. Without one
  // pcrPid keeps its initial value, and while that is negative PacketTime goes by the fallback
  // bitrate.
  for (size_t o = SyncOffset(b); o + kPacketSize <= b.size(); o += kPacketSize) {
    uint64_t pcr = 0;
    if (b[o] == kSyncByte && PcrOf(&b[o], &pcr)) {
      source->pcrPid = PidOf(&b[o]);
      break;
    }
  }
  return true;
}

bool TsBufferWriter::Start(std::string* error) {
  if (m_started) return true;
  if (m_options.sources.empty()) {
    if (error) *error = "no source stream";
    return false;
  }
  // The sources are loaded before any file is created, so an unreadable one leaves an existing
  // index as it was.
  m_sources.clear();
  for (const auto& path : m_options.sources) {
    Source s;
    if (!LoadSource(path, &s, error)) return false;
    m_sources.push_back(std::move(s));
  }
  // Sharing lets readers open the index while this handle keeps rewriting it. An old index of that
  // name is emptied.
  m_indexFile = CreateFileW(Wide(m_options.index).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsValid(m_indexFile)) {
    if (error) *error = "cannot create " + m_options.index.string();
    return false;
  }
  if (!m_options.tee.empty()) {
    m_tee = std::fopen(m_options.tee.string().c_str(), "wb");
    if (!m_tee) {
      if (error) *error = "cannot create " + m_options.tee.string();
      return false;
    }
  }
  m_started = true;
  StartChannel(0);
  AddDataFile();
  return true;
}

// Resets what belongs to one channel: read position, version shifts, known PMT PIDs and clock.
// m_lastVersion is kept on purpose, since the next channel's versions have to count on from it.
void TsBufferWriter::StartChannel(size_t sourceIndex) {
  m_source = sourceIndex;
  m_offset = 0;
  m_versionShift.clear();
  m_pmtPids.clear();
  m_haveTimeBase = false;
  m_channelSeconds = 0;
  m_nextZapAt = m_options.zapEvery;
}

void TsBufferWriter::Zap() {
  if (!m_started) return;
  // Bytes of the old channel must be out first, because the zap offset is taken from
  // m_bytesWritten and has to be the exact start of the new channel.
  Flush();
  ++m_segment;
  {
    std::lock_guard<std::mutex> lock(m_copyLock);
    m_zapOffsets.push_back(m_bytesWritten.load());
  }
  // Goes round the list; a single source starts again from its beginning.
  StartChannel((m_source + 1) % m_sources.size());
  m_zaps.fetch_add(1);
}

bool TsBufferWriter::NextUnit(std::vector<uint8_t>* unit) {
  if (m_finished.load()) return false;
  Source& s = m_sources[m_source];
  if (m_offset >= s.bytes.size()) {
    // Without looping the end is remembered, so later calls return false at once.
    if (!m_options.loop) {
      m_finished.store(true);
      return false;
    }
    m_offset = 0;
  }
  // Bytes before the first packet and a partial packet at the end are
  // written as they are.
  const size_t sync = SyncOffset(s.bytes);
  size_t size = kPacketSize;
  // A source whose first packet is at offset 10 yields a unit of 10 bytes, then units of 188, then
  // whatever is left. One without sync comes out as a single unit.
  if (m_offset < sync) size = sync - m_offset;
  size = std::min(size, s.bytes.size() - m_offset);
  unit->assign(s.bytes.begin() + static_cast<std::ptrdiff_t>(m_offset),
               s.bytes.begin() + static_cast<std::ptrdiff_t>(m_offset + size));
  m_offset += size;
  if (size == kPacketSize && (*unit)[0] == kSyncByte) RewritePsi(unit->data());
  return true;
}

// Follows the PAT and PMT sections of the current channel. On every
// channel after the first, their version numbers are shifted so that each
// PID's first section in the channel carries the version after the last one
// written on that PID, and their CRCs are recomputed; the first channel is
// written unchanged.
void TsBufferWriter::RewritePsi(uint8_t* p) {
  const int pid = PidOf(p);
  const bool isPat = pid == kPatPid;
  // PMT PIDs are learnt from the PAT, so PMT packets ahead of the channel's first PAT pass
  // unchanged.
  if (!isPat && !m_pmtPids.count(pid)) return;
  if (!PayloadStarts(p)) return;
  const int payload = PayloadOffset(p);
  if (payload < 0) return;
  // If the pointer leads past the packet, the loop does not run.
  int at = payload + 1 + p[payload];  // behind the pointer field
  while (at + 3 <= static_cast<int>(kPacketSize)) {
    uint8_t* section = p + at;
    if (section[0] == 0xFF) break;  // stuffing
    const int total = 3 + (((section[1] & 0x0F) << 8) | section[2]);
    // The CRC lies in a later packet, so such a section cannot be rewritten here. Its version is
    // not recorded, and a PAT of this kind teaches no PMT PIDs. The warning is printed once.
    if (at + total > static_cast<int>(kPacketSize)) {
      if (m_segment > 0 && !m_warnedSpanningSection) {
        std::fprintf(stderr, "brisklet-tswriter: a section of PID %d spans packets; its version is left as it is\n",
                     pid);
        m_warnedSpanningSection = true;
      }
      break;
    }
    const uint8_t wantedTable = isPat ? kPatTableId : kPmtTableId;
    // A long section has at least 8 header bytes and 4 of CRC; anything shorter has no version to
    // read here.
    if (section[0] == wantedTable && total >= 12) {
      int version = (section[5] >> 1) & 0x1F;
      if (m_segment > 0) {
        auto shift = m_versionShift.find(pid);
        if (shift == m_versionShift.end()) {
          const auto last = m_lastVersion.find(pid);
          // If the last version written was 5 and this channel starts at 2, the shift is 4: 2
          // becomes 6, and a later 3 becomes 7. After 31 the count wraps to 0. A PID not yet
          // written gets no shift. The shift stays fixed for the channel, so changes within the
          // source remain changes.
          const int s = last == m_lastVersion.end() ? 0 : ((last->second + 1 - version) & 0x1F);
          shift = m_versionShift.emplace(pid, s).first;
        }
        version = (version + shift->second) & 0x1F;
        // The mask keeps the two reserved bits and current_next.
        section[5] = static_cast<uint8_t>((section[5] & 0xC1) | (version << 1));
        // Computed after the version is set, over all but the four CRC bytes.
        const uint32_t crc = Crc32Mpeg2(section, total - 4);
        for (int i = 0; i < 4; ++i) section[total - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
      }
      // Recorded on the first channel too, since the second counts on from it.
      m_lastVersion[pid] = version;
      if (isPat) {
        // Entries of four bytes run from behind the header up to the CRC. Program 0 names the
        // network PID, not a PMT.
        for (int e = 8; e + 4 <= total - 4; e += 4) {
          const int program = (section[e] << 8) | section[e + 1];
          const int pmtPid = ((section[e + 2] & 0x1F) << 8) | section[e + 3];
          if (program != 0) m_pmtPids[pmtPid] = true;
        }
      }
    }
    at += total;
  }
}

bool TsBufferWriter::PacketTime(const uint8_t* p, double* seconds) {
  const Source& s = m_sources[m_source];
  if (s.pcrPid < 0) {
    // Without a PCR each packet advances the time by its 1504 bits divided by the bitrate, so
    // every packet has a time.
    m_channelSeconds += kPacketSize * 8 / m_options.fallbackBitrate;
    *seconds = m_channelSeconds;
    return true;
  }
  uint64_t pcr = 0;
  if (PidOf(p) != s.pcrPid || !PcrOf(p, &pcr)) return false;
  const double now = static_cast<double>(pcr) / kPcrClock;
  // The first PCR of a channel just sets the reference; time moves from the second on.
  if (m_haveTimeBase) {
    double step = now - m_lastPcrSeconds;
    // A fall of more than half the range is a wrap. From 95443.0 to 0.5 the step is -95442.5,
    // which plus 95443.7 makes about 1.2 seconds.
    if (step < -kPcrWrapSeconds / 2) step += kPcrWrapSeconds;
    if (step >= 0 && step <= kMaxPcrStepSeconds) m_channelSeconds += step;
  }
  // The reference moves even when the step was not counted, so after a jump time goes on from the
  // new PCR.
  m_haveTimeBase = true;
  m_lastPcrSeconds = now;
  *seconds = m_channelSeconds;
  return true;
}

void TsBufferWriter::Append(const uint8_t* data, size_t size) { m_pending.insert(m_pending.end(), data, data + size); }

void TsBufferWriter::Flush() {
  // Nothing is written while stopped, as the handles are then closed.
  if (m_pending.empty() || !m_started) return;
  WriteToFiles(m_pending.data(), m_pending.size());
  if (m_tee) {
    std::fwrite(m_pending.data(), 1, m_pending.size(), m_tee);
    std::fflush(m_tee);
  }
  if (m_options.keepCopy) {
    std::lock_guard<std::mutex> lock(m_copyLock);
    m_copy.insert(m_copy.end(), m_pending.begin(), m_pending.end());
  }
  // Counted last, so whoever sees the new total finds the bytes already passed to the files and
  // the copy.
  m_bytesWritten.fetch_add(m_pending.size());
  m_pending.clear();
}

void TsBufferWriter::WriteToFiles(const uint8_t* data, size_t size) {
  while (size > 0) {
    // A new file is added only when more bytes are waiting, so a full file stays the newest until
    // then. With a file size of 1880 and 1504 used, 752 bytes split into 376 for this file and 376
    // for the next.
    if (m_currentFileBytes >= m_options.fileSize) AddDataFile();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(m_options.fileSize - m_currentFileBytes, size));
    DWORD written = 0;
    WriteFile(m_dataFile, data, static_cast<DWORD>(n), &written, nullptr);
    m_currentFileBytes += n;
    data += n;
    size -= n;
  }
  // The data is in the file before the index says so.
  WritePosition();
}

fs::path TsBufferWriter::DataPath(int number) const {
  fs::path p = m_options.index;
  // The number is appended to the full index name: live.idx and 3 give live.idx3.ts.
  p += std::to_string(number) + ".ts";
  return p;
}

std::wstring TsBufferWriter::IndexName(const DataFile& file) const {
  if (m_options.nameDirectory.empty()) return Wide(fs::absolute(file.path));
  // The directory is put in front as it stands, so it must bring its own trailing separator.
  return m_options.nameDirectory + Wide(file.path.filename());
}

// A new newest file; the oldest goes once the ring is full. With reused
// names the oldest must go first, since the new file takes its name.
void TsBufferWriter::AddDataFile() {
  int number = m_nextNumber;
  // With a ring of three, the first three files take new numbers and the fourth takes that of the
  // oldest. The index written by this removal still names the full file as the newest, which
  // matches m_currentFileBytes at that point.
  if (m_options.reuseNames && static_cast<int>(m_files.size()) >= m_options.fileCount) {
    number = m_files.front().number;
    RemoveOldestFile();
  } else {
    ++m_nextNumber;
  }
  if (IsValid(m_dataFile)) CloseHandle(m_dataFile);
  DataFile file{number, DataPath(number)};
  m_dataFile = CreateFileW(Wide(file.path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!IsValid(m_dataFile)) std::fprintf(stderr, "brisklet-tswriter: cannot create %s\n", file.path.string().c_str());
  m_files.push_back(file);
  // Reset before the index is written, so that it shows the new file with position 0.
  m_currentFileBytes = 0;
  m_filesAdded.fetch_add(1);
  // RemoveOldestFile writes the index itself, so the addition and the removal reach readers in one
  // rewrite.
  if (static_cast<int>(m_files.size()) > m_options.fileCount) {
    RemoveOldestFile();
  } else {
    WriteIndex();
  }
}

// The index stops naming the file before the file is deleted.
void TsBufferWriter::RemoveOldestFile() {
  const DataFile oldest = m_files.front();
  m_files.pop_front();
  m_filesRemoved.fetch_add(1);
  WriteIndex();
  DeleteFileW(Wide(oldest.path).c_str());
}

// Rewrites the whole index in place, field by field as a server does, so
// that a reader can meet a file whose head is new and whose tail is not.
void TsBufferWriter::WriteIndex() {
  // The layout is the 8-byte position in the newest file, the counts of added and removed files,
  // the names as UTF-16 with a zero unit after each and one more at the end, then both counts
  // again. A reader that finds different counts in head and tail has met a rewrite in progress.
  std::string head, names, tail;
  PutLe(&head, m_currentFileBytes, 8);
  PutLe(&head, static_cast<uint32_t>(m_filesAdded.load()), 4);
  PutLe(&head, static_cast<uint32_t>(m_filesRemoved.load()), 4);
  for (const DataFile& f : m_files) {
    names += platform::ToUtf16Le(IndexName(f));
    names.append(2, '\0');
  }
  names.append(2, '\0');
  PutLe(&tail, static_cast<uint32_t>(m_filesAdded.load()), 4);
  PutLe(&tail, static_cast<uint32_t>(m_filesRemoved.load()), 4);

  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  SetFilePointerEx(m_indexFile, zero, nullptr, FILE_BEGIN);
  DWORD written = 0;
  WriteFile(m_indexFile, head.data(), static_cast<DWORD>(head.size()), &written, nullptr);
  WriteFile(m_indexFile, names.data(), static_cast<DWORD>(names.size()), &written, nullptr);
  WriteFile(m_indexFile, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr);
  // Cuts off what a longer list of names left behind.
  SetEndOfFile(m_indexFile);
}

void TsBufferWriter::WritePosition() {
  // Only the first 8 bytes change while the newest file grows; names and counts stay valid.
  std::string head;
  PutLe(&head, m_currentFileBytes, 8);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  SetFilePointerEx(m_indexFile, zero, nullptr, FILE_BEGIN);
  DWORD written = 0;
  WriteFile(m_indexFile, head.data(), static_cast<DWORD>(head.size()), &written, nullptr);
}

uint64_t TsBufferWriter::WriteBytes(uint64_t bytes) {
  if (!m_started) return 0;
  const uint64_t before = m_bytesWritten.load() + m_pending.size();
  std::vector<uint8_t> unit;
  // Pending bytes count as well, and units are not split, so a request for 100 bytes can write
  // 188.
  while (m_bytesWritten.load() + m_pending.size() - before < bytes && NextUnit(&unit)) {
    Append(unit.data(), unit.size());
    if (m_pending.size() >= m_options.chunkBytes) Flush();
  }
  Flush();
  return m_bytesWritten.load() - before;
}

uint64_t TsBufferWriter::WriteFiles(int files) {
  if (!m_started) return 0;
  const uint64_t before = m_bytesWritten.load();
  const int target = m_filesAdded.load() + files;
  std::vector<uint8_t> unit;
  // m_filesAdded changes only in a flush, so the loop ends after the chunk that opened the last
  // file wanted, and that file already holds the rest of the chunk.
  while (m_filesAdded.load() < target && NextUnit(&unit)) {
    Append(unit.data(), unit.size());
    if (m_pending.size() >= m_options.chunkBytes) Flush();
  }
  Flush();
  return m_bytesWritten.load() - before;
}

void TsBufferWriter::CheckControlFile() {
  if (m_options.controlFile.empty()) return;
  std::error_code ec;
  if (!fs::exists(m_options.controlFile, ec)) return;
  std::string command;
  {
    // The block closes the file before it is removed, since Windows does not delete a file held
    // open this way.
    std::ifstream in(m_options.controlFile);
    std::getline(in, command);
  }
  // Removed so that one command is carried out once.
  fs::remove(m_options.controlFile, ec);
  // Any other content, even an empty file, asks for a zap.
  if (command.rfind("stop", 0) == 0) RequestStop();
  else RequestZap();
}

void TsBufferWriter::Run() {
  if (!m_started) return;
  using Clock = std::chrono::steady_clock;
  // Wall time and stream time are taken together as a reference. Each packet is due at a time
  // computed from this pair, not from the last wait, so small delays do not add up. At rate 2, a
  // packet 10 stream seconds on is due after 5 seconds.
  auto wallBase = Clock::now();
  double streamBase = m_channelSeconds;
  // Set back by one interval so that the first pass checks the control file.
  auto lastControl = Clock::now() - kControlFileInterval;
  std::vector<uint8_t> unit;
  while (!m_stopRequested.load()) {
    if (Clock::now() - lastControl >= kControlFileInterval) {
      CheckControlFile();
      lastControl = Clock::now();
      if (m_stopRequested.load()) break;
    }
    // The request is read and cleared in one step, so one that arrives during the zap is kept for
    // the next pass.
    if (m_zapRequested.exchange(false)) {
      Zap();
      wallBase = Clock::now();
      // The new channel's time starts at 0, so both references are renewed.
      streamBase = 0;
    }
    if (m_options.maxBytes && m_bytesWritten.load() + m_pending.size() >= m_options.maxBytes) break;
    if (!NextUnit(&unit)) break;
    double t = 0;
    if (unit.size() == kPacketSize && PacketTime(unit.data(), &t)) {
      if (m_options.zapEvery > 0 && t >= m_nextZapAt) {
        m_nextZapAt += m_options.zapEvery;
        // Only requested here: the packet in hand still goes out on the old channel, and the next
        // pass zaps.
        m_zapRequested.store(true);
      }
      if (m_options.rate > 0) {
        const auto target =
            wallBase + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((t - streamBase) /
                                                                                                 m_options.rate));
        if (target - Clock::now() > std::chrono::duration<double>(kMinSleepSeconds)) {
          // Written before sleeping, or readers would wait for bytes that are already due.
          Flush();
          while (Clock::now() < target && !m_stopRequested.load() && !m_zapRequested.load())
            std::this_thread::sleep_for(std::min<Clock::duration>(kSleepSlice, target - Clock::now()));
        }
      }
    }
    Append(unit.data(), unit.size());
    if (m_pending.size() >= m_options.chunkBytes) Flush();
  }
  Flush();
}

void TsBufferWriter::Stop(bool removeFiles) {
  if (!m_started) return;
  // Flush needs the open handles and m_started, so it comes before both are given up.
  Flush();
  if (IsValid(m_dataFile)) CloseHandle(m_dataFile);
  if (IsValid(m_indexFile)) CloseHandle(m_indexFile);
  m_dataFile = INVALID_HANDLE_VALUE;
  m_indexFile = INVALID_HANDLE_VALUE;
  if (m_tee) std::fclose(m_tee);
  m_tee = nullptr;
  // The handles are closed by now, so they do not hinder deletion. Files that left the ring were
  // deleted earlier.
  if (removeFiles) {
    for (const DataFile& f : m_files) DeleteFileW(Wide(f.path).c_str());
    DeleteFileW(Wide(m_options.index).c_str());
    m_files.clear();
  }
  m_started = false;
}

std::vector<uint8_t> TsBufferWriter::Written() const {
  // The lock lets another thread take the copy while Flush appends to it.
  std::lock_guard<std::mutex> lock(m_copyLock);
  return m_copy;
}

std::vector<uint64_t> TsBufferWriter::ZapOffsets() const {
  std::lock_guard<std::mutex> lock(m_copyLock);
  return m_zapOffsets;
}

}  // namespace tswriter
