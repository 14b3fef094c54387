// Arbitrary bytes through the packet synchroniser into the PAT parser and
// its PMT parsers, as the demultiplexer feeds them.
#include <cstddef>
#include <cstdint>

#include "tables/PatParser.h"
#include "transport/PacketSync.h"

namespace {

class Sink : public IPatParserCallback {
 public:
  void OnNewChannel(CChannelInfo& info) override {
    // Touch what a real callback reads; a report may repeat the program
    // (a PMT section decoded again), so only a changed program is logged.
    const CPidTable& t = info.PidTable;
    volatile size_t n = t.videoPids.size() + t.audioPids.size() + t.subtitlePids.size() + t.TeletextInfo.size();
    (void)n;
    if (t != m_last) {
      t.LogPids();
      m_last = t;
    }
  }

 private:
  CPidTable m_last;
};

class Feeder : public CPacketSync {
 public:
  Feeder() { m_pat.SetCallback(&m_sink); }
  void OnTsPacket(const uint8_t* packet) override { m_pat.OnTsPacket(packet); }

 private:
  Sink m_sink;
  CPatParser m_pat;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Feeder feeder;
  // Two uneven blocks, so the carry of a packet across blocks is exercised.
  const size_t split = size > 1 ? (data[0] * size) / 256 : 0;
  feeder.FeedData(data, static_cast<int>(split));
  feeder.FeedData(data + split, static_cast<int>(size - split));
  return 0;
}
