// Throughput of the transport layer on a real recording: packet sync alone,
// and packet sync with the PAT/PMT parsers reporting every packet (the
// demultiplexer's front), against a plain copy of the same blocks.
//
//   transport_bench [--benchmark_filter=...]   (file: $BRISKLET_BENCH_TS, or
//   ../shared/corpus/tsduck-test/test-108.ts, or a built stream)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tables/PatParser.h"
#include "tools/tsbuilder/TsBuilder.h"
#include "transport/PacketSync.h"

namespace {

// This is 210 packets of 188 bytes, so on packet-aligned input no packet straddles two blocks.
constexpr size_t kBlock = 39480;  // the demultiplexer's read size

// Builds the fallback input: 200 rounds of PAT, PMT, one video PES and one audio PES. The
// timestamps step by 3600 ticks of the 90 kHz clock, 40 ms a round.
std::string BuiltStream() {
  tsbuilder::TsBuilder ts;
  for (int i = 0; i < 200; ++i) {
    ts.Pat({{1, 0x1000}}).Pmt(0x1000, {.pcrPid = 0x100, .streams = {{0x02, 0x100}, {0x03, 0x101, {tsbuilder::Iso639("eng")}}}});
    ts.Pes(0x100, {.streamId = 0xE0, .pts = 90000u + i * 3600u, .payload = tsbuilder::Bytes(20000, 0x11)});
    ts.Pes(0x101, {.streamId = 0xC0, .pts = 90000u + i * 3600u, .payload = tsbuilder::Bytes(2000, 0x22)});
  }
  return ts.Str();
}

const std::string& Input() {
  // Filled on the first call and kept, so the benchmarks share the same bytes. They call Input
  // before their timing loops, which keeps the loading out of the measured time.
  static const std::string data = [] {
    std::filesystem::path path;
    if (const char* env = std::getenv("BRISKLET_BENCH_TS")) path = env;
    else path = std::filesystem::path(BRISKLET_SOURCE_DIR_DEFAULT) / ".." / "shared" / "corpus" / "tsduck-test" / "test-108.ts";
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // A file that cannot be opened reads as empty, and the built stream takes over.
    return s.str().empty() ? BuiltStream() : s.str();
  }();
  return data;
}

template <typename Fn>
void ForEachBlock(const std::string& data, Fn&& fn) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // The last block is cut to what is left: 100000 bytes arrive as 39480, 39480 and 21040.
  for (size_t pos = 0; pos < data.size(); pos += kBlock) fn(bytes + pos, std::min(kBlock, data.size() - pos));
}

class CountingSync : public CPacketSync {
 public:
  // Summing a packet byte gives the callback a result for DoNotOptimize to hold; the sum is not a
  // number of PIDs.
  void OnTsPacket(const uint8_t* packet) override { pids += packet[2]; }
  uint64_t pids = 0;
};

// Compares each report with the table it holds, as the demultiplexer does.
class Receiver : public IPatParserCallback {
 public:
  void OnNewChannel(CChannelInfo& info) override {
    // Each report is compared with the one before it only, so tables A, B, A make three changes.
    if (info.PatVersion == version && info.PidTable == table) return;
    version = info.PatVersion;
    table = info.PidTable;
    ++changes;
  }
  int version = -1;
  CPidTable table;
  int changes = 0;
};

class TablesSync : public CPacketSync {
 public:
  TablesSync() { pat.SetCallback(&receiver); }
  void OnTsPacket(const uint8_t* packet) override { pat.OnTsPacket(packet); }
  CPatParser pat;
  Receiver receiver;
};

void BM_CopyBlocks(benchmark::State& state) {
  const std::string& data = Input();
  std::vector<uint8_t> block(kBlock);
  for (auto _ : state) {
    ForEachBlock(data, [&](const uint8_t* p, size_t n) { std::memcpy(block.data(), p, n); });
    // Nothing reads the copied bytes, so these two calls keep the compiler from dropping the
    // copies.
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_PacketSync(benchmark::State& state) {
  const std::string& data = Input();
  for (auto _ : state) {
    // A new object for each pass keeps the sync state at the stream's end from reaching the next
    // pass's first block.
    CountingSync sync;
    ForEachBlock(data, [&](const uint8_t* p, size_t n) { sync.FeedData(p, static_cast<int>(n)); });
    benchmark::DoNotOptimize(sync.pids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_PacketSyncWithTables(benchmark::State& state) {
  const std::string& data = Input();
  int changes = 0;
  for (auto _ : state) {
    TablesSync sync;
    ForEachBlock(data, [&](const uint8_t* p, size_t n) { sync.FeedData(p, static_cast<int>(n)); });
    changes = sync.receiver.changes;
    benchmark::DoNotOptimize(changes);
  }
  // The value of the last pass, not a sum: each pass starts with a new Receiver.
  state.counters["programs_seen"] = changes;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_CopyBlocks);
BENCHMARK(BM_PacketSync);
BENCHMARK(BM_PacketSyncWithTables);
BENCHMARK_MAIN();
