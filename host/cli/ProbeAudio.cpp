/*
 * Names the audio codec of chosen PIDs from the frames in the first part of a transport stream
 * file. SniffAudioCodecs feeds file blocks to a PesGatherer, whose base class passes each packet
 * to OnTsPacket, which collects PES data by PID. When every PID has enough, or the file or the
 * read limit ends, AudioFramesCodec turns the frame format found in each buffer into a name. A PID
 * with no recognised format gets no entry, so the caller can keep the name it had.
 */
#include "host/cli/ProbeAudio.h"

#include <cstdint>
#include <fstream>
#include <span>
#include <vector>

#include "demux/AudioFrame.h"
#include "transport/PacketSync.h"
#include "transport/PesHeader.h"

namespace cli {

namespace {

// The file is read this far at most.
constexpr size_t kSniffBytes = 8 << 20;
// The PES bytes of a PID gathered for the look.
constexpr size_t kPesBytes = 8192;

// Gathers the payload of each PID's PES from its first PES start on.
class PesGatherer : public CPacketSync {
 public:
  explicit PesGatherer(const std::set<int>& pids) {
    // The empty entry is what marks a PID as wanted: OnTsPacket ignores PIDs that have no key
    // here.
    for (const int pid : pids) m_pes[pid];
  }
  void OnTsPacket(const uint8_t* packet) override {
    CTsHeader header;
    header.Decode(packet);
    const auto it = m_pes.find(header.Pid);
    if (it == m_pes.end() || header.TransportErrorIndicator || header.Scrambled != 0 || !header.HasPayload) return;
    std::vector<uint8_t>& bytes = it->second;
    // The size is tested before appending, so a buffer at 8191 bytes still takes one more payload
    // and ends slightly above kPesBytes.
    if (bytes.size() >= kPesBytes || header.PayloadOffset >= kTsPacketSize) return;
    const uint8_t* payload = packet + header.PayloadOffset;
    const uint8_t* end = packet + kTsPacketSize;
    if (header.PayloadUnitStartIndicator) {
      // The data of the PES without its header, which fits the packet.
      const PesHeader pes = ParsePesHeader(std::span<const uint8_t>(payload, end));
      // A header that does not parse also shuts out the packets that continue it, until the next
      // good start.
      m_inPes[header.Pid] = pes.status == PesHeaderStatus::Ok;
      if (pes.status != PesHeaderStatus::Ok) return;
      payload += pes.headerLength;
    }
    // A PID without a start so far reads as false, which skips the tail of a PES cut by the file's
    // beginning.
    if (m_inPes[header.Pid]) bytes.insert(bytes.end(), payload, end);
  }
  bool Full() const {
    for (const auto& [pid, bytes] : m_pes)
      if (bytes.size() < kPesBytes) return false;
    return true;
  }
  const std::map<int, std::vector<uint8_t>>& Pes() const { return m_pes; }

 private:
  std::map<int, std::vector<uint8_t>> m_pes;  // the PES data, headers left out
  std::map<int, bool> m_inPes;                 // a PES start was read
};

}  // namespace

std::string AudioFramesCodec(const unsigned char* data, size_t size) {
  switch (AudioFramesFormat(data, size)) {
    case AudioFrameFormat::kMpegLayer1: return "mp1";
    case AudioFrameFormat::kMpegLayer2: return "mp2";
    case AudioFrameFormat::kMpegLayer3: return "mp3";
    case AudioFrameFormat::kAdts: return "aac";
    case AudioFrameFormat::kLoas: return "aac_latm";
    case AudioFrameFormat::kAc3: return "ac3";
    case AudioFrameFormat::kEac3: return "eac3";
    case AudioFrameFormat::kDts: return "dts";
    case AudioFrameFormat::kNone: break;
  }
  return "";
}

std::map<int, std::string> SniffAudioCodecs(const std::string& path, const std::set<int>& pids) {
  std::map<int, std::string> codecs;
  if (pids.empty()) return codecs;
  std::ifstream file(path, std::ios::binary);
  if (!file) return codecs;
  PesGatherer gatherer(pids);
  std::vector<char> block(1 << 16);
  // At most 128 blocks of 64 KiB; a short last block sets end of file and ends the loop.
  for (size_t read = 0; read < kSniffBytes && !gatherer.Full() && file; read += block.size()) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    gatherer.FeedData(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(file.gcount()));
  }
  for (const auto& [pid, bytes] : gatherer.Pes()) {
    const std::string codec = AudioFramesCodec(bytes.data(), bytes.size());
    if (!codec.empty()) codecs[pid] = codec;
  }
  return codecs;
}

}  // namespace cli
