#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "demux/TsDuration.h"
#include "filter/TsFileSeek.h"
#include "platform/win32/strings.h"
#include "sources/FileReader.h"
#include "tests/support/TestEnv.h"
#include "tools/tsbuilder/TsBuilder.h"

using testing_support::IsolatedEnvironment;

namespace {

constexpr uint16_t kPcrPid = 0x100;

// PCRs every `every` packets on kPcrPid, the clock running linearly from
// `first` seconds by `step` seconds per PCR, modulo the 33-bit wrap.
std::string PcrStream(double first, double step, int pcrs, int every = 10) {
  tsbuilder::TsBuilder ts;
  for (int i = 0; i < pcrs; ++i) {
    const auto base = static_cast<uint64_t>((first + step * i) * 90000.0) % (1ULL << 33);
    ts.Pcr(kPcrPid, base);
    ts.Null(static_cast<size_t>(every - 1));
  }
  return ts.Str();
}

// The PCR time (from the duration's start) of the first PCR at or after
// byte `position`.
double PcrAfter(const std::string& bytes, LONGLONG position, const CTsDuration& d) {
  for (size_t at = static_cast<size_t>((position + 187) / 188) * 188; at + 188 <= bytes.size(); at += 188) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    if ((p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) {
      const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                            (uint64_t(p[9]) << 1) | (p[10] >> 7);
      double t = base / 90000.0;
      if (d.maxPcr.Valid && t <= d.endPcr.ToSeconds()) return (d.maxPcr.ToSeconds() - d.startPcr.ToSeconds()) + t;
      return t - d.startPcr.ToSeconds();
    }
  }
  return -1;
}

// Counts the reads the search makes.
class CountingReader : public FileReader {
 public:
  HRESULT Read(BYTE* buffer, ULONG count, ULONG* read) override {
    ++reads;
    ULONG got = 0;
    const HRESULT hr = FileReader::Read(buffer, count, &got);
    bytes += got;
    if (read != nullptr) *read = got;
    return hr;
  }
  int reads = 0;
  long long bytes = 0;
};

// Reads at most one probe block per call, as the search read before it
// read windows: the reference for where a search lands.
class BlockReader : public FileReader {
 public:
  HRESULT Read(BYTE* buffer, ULONG count, ULONG* read) override {
    ++reads;
    return FileReader::Read(buffer, std::min<ULONG>(count, CTsFileSeek::kSeekBlockSize), read);
  }
  int reads = 0;
};

struct SeekFixture {
  // `info`, when given, is written as the file's .info companion.
  SeekFixture(const IsolatedEnvironment& env, const std::string& data, const std::string& info = {}) : bytes(data) {
    const auto path = env.dir() / "seek.ts";
    testing_support::WriteFile(path, bytes);
    if (!info.empty()) testing_support::WriteFile(env.dir() / "seek.ts.info", info);
    for (FileReader* r : {&scanReader, static_cast<FileReader*>(&reader)}) {
      r->SetFileName(platform::FromUtf8(path.string()).c_str());
      r->OpenFile();
    }
    duration.SetReader(&scanReader);
    duration.ScanDuration();
  }
  LONGLONG SeekTo(double seconds, FileReader* with = nullptr) {
    FileReader& r = with != nullptr ? *with : reader;
    CTsFileSeek seek(duration);
    seek.SetReader(&r);
    seek.Seek(static_cast<REFERENCE_TIME>(seconds * 1e7));
    return r.GetPosition();
  }
  // A reader of the same file that reads block by block.
  std::unique_ptr<BlockReader> OpenBlockReader(const IsolatedEnvironment& env) {
    auto r = std::make_unique<BlockReader>();
    r->SetFileName(platform::FromUtf8((env.dir() / "seek.ts").string()).c_str());
    r->OpenFile();
    return r;
  }
  std::string bytes;
  FileReader scanReader;
  CountingReader reader;
  CTsDuration duration;
};

}  // namespace

TEST(TsFileSeek, BinarySearchLandsJustAfterTheTarget) {
  IsolatedEnvironment env;
  // 600 s of stream, a PCR every 40 ms but unevenly spread over the bytes
  // (every 10 packets for the first half, every 30 afterwards).
  std::string data = PcrStream(1000.0, 0.04, 7500, 10) + PcrStream(1300.0, 0.04, 7500, 30);
  SeekFixture f(env, data);
  ASSERT_NEAR(f.duration.GetDuration() / 1e7, 600.0, 0.05);
  int mostReads = 0;
  for (double target : {0.5, 17.3, 150.0, 299.99, 300.02, 451.7, 599.0}) {
    f.reader.reads = 0;
    const LONGLONG pos = f.SeekTo(target);
    mostReads = std::max(mostReads, f.reader.reads);
    const double found = PcrAfter(f.bytes, pos, f.duration);
    EXPECT_GE(found, target - 0.05) << target;
    EXPECT_LE(found, target + 0.2) << target;
  }
  // A byte rate that triples halfway is the interpolation's worst case:
  // every other step halves, so the reads stay within about twice what
  // halving alone takes here (14).
  EXPECT_LE(mostReads, 40);
  bool stopped = false;
  for (const std::string& m : env.LogMessages()) stopped |= m.rfind(" stop seek: 599.", 0) == 0;
  EXPECT_TRUE(stopped);
}

TEST(TsFileSeek, PcrsFartherApartThanTheToleranceEndNextToTheTarget) {
  IsolatedEnvironment env;
  // A PCR every 0.3 s and every 90 packets: most targets have none within
  // 0.16 s after them, and a probe walks up to nine blocks to find one. The
  // seek ends at a block that may begin inside the packet of the PCR it
  // found, so the first whole one may be the next PCR.
  SeekFixture f(env, PcrStream(1000.0, 0.3, 1000, 90));
  int mostReads = 0;
  for (double target : {10.05, 77.7, 150.0, 222.2, 290.01}) {
    f.reader.reads = 0;
    const LONGLONG pos = f.SeekTo(target);
    mostReads = std::max(mostReads, f.reader.reads);
    const double found = PcrAfter(f.bytes, pos, f.duration);
    EXPECT_GE(found, target - 0.31) << target;
    EXPECT_LE(found, target + 0.47) << target;
  }
  // A probe that finds the PCR above the target again must not be walked
  // once more from a little further back.
  EXPECT_LE(mostReads, 30);
}

TEST(TsFileSeek, EndsOfTheSource) {
  IsolatedEnvironment env;
  SeekFixture f(env, PcrStream(10.0, 0.04, 3000));
  // A seek to 0 rewinds without reading.
  f.reader.SetPosition(5000, FILE_BEGIN);
  EXPECT_EQ(f.SeekTo(0.0), 0);
  // Within 1880 bytes of the end: to the end.
  EXPECT_EQ(f.SeekTo(f.duration.GetDuration() / 1e7), static_cast<LONGLONG>(f.bytes.size()));
  // Beyond the end and before the start.
  EXPECT_EQ(f.SeekTo(10000.0), static_cast<LONGLONG>(f.bytes.size()));
  EXPECT_EQ(f.SeekTo(-5.0), 0);
}

// A .info companion may claim any valid length and ring start; the search
// stays within what a LONGLONG holds (the sanitizer build catches an
// overflow) and ends inside the file or at its end, never before its start.
TEST(TsFileSeek, ValidLengthAtTheLimitOfItsField) {
  const auto le64 = [](uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
  };
  // The valid length alone, with a start of 0, with a ring start beyond the
  // valid length, and a negative valid length (the file's own then) with a
  // start beyond the file.
  for (const std::string& info : {le64(INT64_MAX), le64(INT64_MAX - 100) + le64(0),
                                  le64(0x0706050403020100) + le64(0x0f0e0d0c0b0a0908), le64(50000) + le64(60000),
                                  le64(0xfe91cc5dbe114047) + le64(0x2ff042001000007f)}) {
    IsolatedEnvironment env;
    SeekFixture f(env, PcrStream(10.0, 0.04, 3000), info);
    for (double target : {0.5, 30.0, 119.0}) {
      const LONGLONG pos = f.SeekTo(target);
      EXPECT_GE(pos, 0) << target;
      EXPECT_LE(pos, static_cast<LONGLONG>(f.bytes.size())) << target;
    }
  }
}

TEST(TsFileSeek, NoDurationRewinds) {
  IsolatedEnvironment env;
  tsbuilder::TsBuilder ts;
  ts.Null(100);
  SeekFixture f(env, ts.Str());
  f.reader.SetPosition(1880, FILE_BEGIN);
  EXPECT_EQ(f.SeekTo(3.0), 0);
}

TEST(TsFileSeek, WrappedStreamIsSearchedLinearly) {
  IsolatedEnvironment env;
  const double wrap = static_cast<double>(1ULL << 33) / 90000.0;
  // 40 s up to the wrap, then on to about 50 s after it. (Every 7 packets:
  // a block of 10 whose PCR sits in its last packet, which the packet sync
  // holds back, never yields it when the search steps backwards.)
  SeekFixture f(env, PcrStream(wrap - 40.0, 0.04, 2250, 7));
  ASSERT_TRUE(f.duration.maxPcr.Valid);
  for (double target : {5.0, 39.0, 41.0, 80.0}) {
    const LONGLONG pos = f.SeekTo(target);
    const double found = PcrAfter(f.bytes, pos, f.duration);
    EXPECT_NEAR(found, target, 0.1) << target;
  }
}

TEST(TsFileSeek, RealStreamFromFfmpeg) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  IsolatedEnvironment env;
  const auto path = env.dir() / "ff.ts";
  const std::string cmd = "ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -t 40 -c:v mpeg2video "
                          "-g 12 -bitexact -f mpegts '" + path.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  SeekFixture f(env, testing_support::ReadFile(path));
  for (double target : {3.0, 20.0, 35.5}) {
    const LONGLONG pos = f.SeekTo(target);
    const double found = PcrAfter(f.bytes, pos, f.duration);
    EXPECT_GE(found, target - 0.1) << target;
    EXPECT_LE(found, target + 0.3) << target;
  }
}

// PCRs far apart in bytes, as around the large pictures of a real
// recording: a PCR every 40 ms, 20 packets apart, and every twelfth gap
// 700 packets (a probe that lands there walks up to 70 blocks to its PCR).
// The search reads windows of blocks, and lands exactly where a search
// reading one block at a time lands, with far fewer reads; on a wrapped
// stream too, where it walks backwards.
TEST(TsFileSeek, WindowedReadsLandWhereBlockReadsLand) {
  const auto burstyStream = [](double first, int pcrs) {
    tsbuilder::TsBuilder ts;
    for (int i = 0; i < pcrs; ++i) {
      ts.Pcr(kPcrPid, static_cast<uint64_t>((first + 0.04 * i) * 90000.0) % (1ULL << 33));
      ts.Null(i % 12 == 0 ? 699 : 19);
    }
    return ts.Str();
  };
  const double wrap = static_cast<double>(1ULL << 33) / 90000.0;
  struct Case {
    const char* name;
    double first;
    std::vector<double> targets;
  } cases[] = {
      {"plain", 1000.0, {0.7, 13.0, 41.3, 77.7, 110.05, 159.0}},
      {"wrapped", wrap - 60.0, {5.0, 30.3, 59.0, 61.0, 99.9, 150.0}},
  };
  for (const Case& c : cases) {
    IsolatedEnvironment env;
    SeekFixture f(env, burstyStream(c.first, 4000));
    std::unique_ptr<BlockReader> blocks = f.OpenBlockReader(env);
    int mostReads = 0, mostBlockReads = 0;
    for (double target : c.targets) {
      f.reader.reads = 0;
      blocks->reads = 0;
      const LONGLONG windowed = f.SeekTo(target);
      EXPECT_EQ(windowed, f.SeekTo(target, blocks.get())) << c.name << " " << target;
      mostReads = std::max(mostReads, f.reader.reads);
      mostBlockReads = std::max(mostBlockReads, blocks->reads);
    }
    EXPECT_GT(mostBlockReads, 60) << c.name;
    EXPECT_LE(mostReads, mostBlockReads / 5) << c.name;
  }
}

// Which PES starts are places where video can start: the sequence header or
// parameter sets must open the PES's elementary stream (after an access unit
// delimiter or SEI); a picture or slice before them, another PID, a packet
// that continues a PES or one without a PTS does not count.
TEST(TsFileSeek, KeyFrameStartsAreThePesThatOpenWithHeaders) {
  using Kind = CTsFileSeek::KeyFrameKind;
  struct Row {
    const char* name;
    Kind kind;
    std::vector<uint8_t> es;
    bool pusi, pts;
    int pid;
    bool key;
  };
  const std::vector<uint8_t> seq = {0, 0, 1, 0xB3, 0x14, 0x00}, pic = {0, 0, 1, 0x00, 0x00, 0x08};
  const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xF0}, sps = {0, 0, 0, 1, 0x67, 0x64}, idr = {0, 0, 1, 0x65, 0x88};
  const std::vector<uint8_t> sei = {0, 0, 1, 0x06, 0x05}, slice = {0, 0, 1, 0x41, 0x9A};
  const std::vector<uint8_t> hevcAud = {0, 0, 1, 0x46, 0x01}, vps = {0, 0, 1, 0x40, 0x01};
  auto join = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Row rows[] = {
      {"mpegSequence", Kind::Mpeg, join({seq, pic}), true, true, 0x100, true},
      {"mpegPictureFirst", Kind::Mpeg, join({pic, seq}), true, true, 0x100, false},
      {"h264AudSps", Kind::H264, join({aud, sps, idr}), true, true, 0x100, true},
      {"h264SeiSps", Kind::H264, join({aud, sei, sps}), true, true, 0x100, true},
      {"h264Slice", Kind::H264, join({aud, slice}), true, true, 0x100, false},
      {"h264IdrWithoutSps", Kind::H264, join({aud, idr}), true, true, 0x100, false},
      {"hevcVps", Kind::Hevc, join({hevcAud, vps}), true, true, 0x100, true},
      {"otherPid", Kind::H264, join({aud, sps}), true, true, 0x101, false},
      {"continuation", Kind::H264, join({aud, sps}), false, true, 0x100, false},
      {"noPts", Kind::H264, join({aud, sps}), true, false, 0x100, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t packet[188];
    std::fill(std::begin(packet), std::end(packet), 0xFF);
    packet[0] = 0x47;
    packet[1] = static_cast<uint8_t>((row.pusi ? 0x40 : 0) | (row.pid >> 8));
    packet[2] = static_cast<uint8_t>(row.pid & 0xFF);
    packet[3] = 0x10;
    // PES header: video stream, PTS 90000 when there is one.
    const uint8_t pes[] = {0, 0, 1, 0xE0, 0, 0, 0x80, static_cast<uint8_t>(row.pts ? 0x80 : 0), static_cast<uint8_t>(row.pts ? 5 : 0)};
    std::copy(std::begin(pes), std::end(pes), packet + 4);
    int at = 4 + 9;
    if (row.pts) {
      const uint8_t stamp[] = {0x21, 0x00, 0x05, 0xBF, 0x21};  // 90000
      std::copy(std::begin(stamp), std::end(stamp), packet + at);
      at += 5;
    }
    std::copy(row.es.begin(), row.es.end(), packet + at);
    uint64_t pts = 0;
    EXPECT_EQ(CTsFileSeek::IsKeyFrameStart(packet, 0x100, row.kind, pts), row.key);
    if (row.key) {
      EXPECT_EQ(pts, 90000u);
    }
  }
}

// A stream without video whose PCRs come every 0.1 s but unevenly in bytes
// (1 to 60 packets apart, as around the PES of a bursty multiplexer): a
// probe that begins below the upper bound of the search often walks past
// it to its PCR. The bound still moves below where the probe began, so the
// search ends at a PCR within the tolerance after the target, as there is
// one for every target, rather than at one a gap or two later.
TEST(TsFileSeek, ProbesThatWalkPastTheBoundStillLowerIt) {
  IsolatedEnvironment env;
  tsbuilder::TsBuilder ts;
  const int gaps[] = {3, 25, 8, 40, 2, 17, 60, 5, 1, 11, 30, 9, 14};
  for (int i = 0; i < 4000; ++i) {
    ts.Pcr(kPcrPid, static_cast<uint64_t>((1000.0 + 0.1 * i) * 90000.0));
    ts.Null(static_cast<size_t>(gaps[i % 13]));
  }
  SeekFixture f(env, ts.Str());
  for (double target = 0.3; target < 395.0; target += 0.713) {
    const LONGLONG pos = f.SeekTo(target);
    // The PCR that ended the search: the landing block's, or the one in
    // the packet before it, which the packet sync carried into that block.
    const double found = PcrAfter(f.bytes, pos - 188, f.duration);
    EXPECT_GE(found, target - 0.1) << target;
    EXPECT_LE(found, target + CTsFileSeek::kCloseEnoughSeconds + 0.001) << target;
  }
}

// Seeks with a key frame target on ffmpeg's streams (MPEG-2 with two B
// pictures and a group of 12, H.264 with B frames and a group of 50) land
// on the last key frame shown at or before the target that precedes the
// first picture decoded past it, found here by scanning the whole file;
// and they read not much more than the span from that key frame to that
// picture (a scan from the PCR landing in doubling blocks read about three
// times the span), in few reads.
TEST(TsFileSeek, KeyFrameLandingReadsLittleMoreThanItsGroupOfPictures) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg not installed";
  struct Case {
    const char* name;
    const char* codec;
    CTsFileSeek::KeyFrameKind kind;
  } cases[] = {
      {"mpeg2", "-c:v mpeg2video -b:v 4M -g 12 -bf 2", CTsFileSeek::KeyFrameKind::Mpeg},
      {"h264", "-c:v libx264 -preset ultrafast -b:v 4M -g 50 -bf 2", CTsFileSeek::KeyFrameKind::H264},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedEnvironment env;
    const auto path = env.dir() / "ff.ts";
    const std::string cmd = std::string("ffmpeg -loglevel error -f lavfi -i testsrc2=size=352x288:rate=25,"
                                        "noise=alls=20:allf=t+u -t 40 ") + c.codec + " -f mpegts '" + path.string() + "'";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ffmpeg cannot encode " << c.name;
    SeekFixture f(env, testing_support::ReadFile(path));
    constexpr int kVideoPid = 0x100;
    CPcr firstKey;
    ASSERT_TRUE(CTsFileSeek::FirstKeyFrame(f.scanReader, 188, kVideoPid, c.kind, firstKey));
    // Every PES start of the video: position, key frame, and the time the
    // rule compares (a key frame's PTS, else the decode time).
    struct Start {
      LONGLONG at;
      bool key;
      uint64_t time;
    };
    std::vector<Start> starts;
    for (size_t at = 0; at + 188 <= f.bytes.size(); at += 188) {
      const auto* p = reinterpret_cast<const uint8_t*>(f.bytes.data() + at);
      uint64_t pts = 0;
      if (CTsFileSeek::IsKeyFrameStart(p, kVideoPid, c.kind, pts)) {
        starts.push_back({static_cast<LONGLONG>(at), true, pts});
        continue;
      }
      if ((((p[1] & 0x1F) << 8) | p[2]) != kVideoPid || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
      const int offset = 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
      const uint8_t* pes = p + offset;
      if (offset + 19 > 188 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || !(pes[7] & 0x80)) continue;
      const uint8_t* stamp = pes + ((pes[7] & 0x40) ? 14 : 9);
      const uint64_t time = (uint64_t(stamp[0] & 0x0E) << 29) | (uint64_t(stamp[1]) << 22) |
                            (uint64_t(stamp[2] >> 1) << 15) | (uint64_t(stamp[3]) << 7) | (stamp[4] >> 1);
      starts.push_back({static_cast<LONGLONG>(at), false, time});
    }
    constexpr uint64_t kMask = (uint64_t{1} << 33) - 1;
    const uint64_t lead = (firstKey.Base - f.duration.GetFirstStartPcr().Base) & kMask;
    long long mostExtra = 0;
    int mostReads = 0;
    for (double target = 1.13; target < 39.0; target += 1.7) {
      const auto wanted = static_cast<REFERENCE_TIME>(target * 1e7);
      const uint64_t ticks = static_cast<uint64_t>(wanted) * 9 / 1000;
      const uint64_t keyTarget = (f.duration.GetStartPcr().Base + lead + ticks) & kMask;
      LONGLONG expected = 0, firstPast = static_cast<LONGLONG>(f.bytes.size());
      for (const Start& s : starts) {
        if (static_cast<int64_t>(s.time) - static_cast<int64_t>(keyTarget) >= 90) {
          firstPast = s.at;
          break;
        }
        if (s.key) expected = s.at;
      }
      CTsFileSeek seek(f.duration);
      seek.SetReader(&f.reader);
      seek.SetKeyFrameTarget(kVideoPid, c.kind, keyTarget);
      const long long before = f.reader.bytes;
      const int readsBefore = f.reader.reads;
      seek.Seek(wanted);
      EXPECT_EQ(f.reader.GetPosition(), expected) << target;
      mostExtra = std::max(mostExtra, f.reader.bytes - before - (firstPast - expected));
      mostReads = std::max(mostReads, f.reader.reads - readsBefore);
    }
    // Beyond the span: the PCR search (a few probes that walk to their PCR),
    // the first picture after its landing, and the ends of the reads (about
    // 100 blocks here; the scan in doubling blocks read 340 and 460 more).
    EXPECT_LE(mostExtra, 200 * 1880) << mostExtra / 1880 << " blocks";
    // And in few reads, however long the group: reads that grow as they go
    // (9 and 18 here; reads of at most 64 blocks made 36 for the
    // group of 50).
    EXPECT_LE(mostReads, 24) << mostReads << " reads";
  }
}

// A picture decoded far out of order between a key frame and the target
// (a splice, or a broken encoder): the search near the target sees it and
// leaves the landing to the scan from the PCR landing in doubling blocks,
// which this test scans again on its own.
TEST(TsFileSeek, PicturesOutOfDecodeOrderLandAsTheScanByBlocks) {
  IsolatedEnvironment env;
  constexpr uint16_t kVideoPid = 0x100;
  constexpr int kPictures = 1500;  // 60 s at 25 per second, a key frame every 12
  constexpr int kOutOfOrder = 12 * 60 + 5;
  struct Start {
    LONGLONG at;
    bool key;
    uint64_t time;
  };
  std::vector<Start> starts;
  tsbuilder::TsBuilder ts;
  for (int i = 0; i < kPictures; ++i) {
    const uint64_t dts = 900000 + 3600 * static_cast<uint64_t>(i) + (i == kOutOfOrder ? 900000 : 0);
    ts.Pcr(kPcrPid, 900000 - 45000 + 3600 * static_cast<uint64_t>(i));
    const bool key = i % 12 == 0;
    tsbuilder::Bytes payload = {0, 0, 1, static_cast<uint8_t>(key ? 0xB3 : 0x00), 0x14, 0x00};
    payload.resize(key ? 40 * 184 : 15 * 184, 0xFF);
    starts.push_back({static_cast<LONGLONG>(ts.Size()), key, dts});
    ts.Pes(kVideoPid, {.streamId = 0xE0, .pts = dts, .payload = payload, .unboundedLength = true});
  }
  SeekFixture f(env, ts.Str());
  const LONGLONG length = static_cast<LONGLONG>(f.bytes.size());
  const auto past = [](uint64_t time, uint64_t target) { return static_cast<int64_t>(time) - static_cast<int64_t>(target) >= 90; };
  // The scan by blocks from the PCR landing `p`: forward until a picture
  // past the target, then back in blocks that double, each scanned from
  // its start up to its first picture past the target.
  const auto byBlocks = [&](LONGLONG p, uint64_t target) {
    const LONGLONG first = 210 * 188, largest = first * 32, limit = 16 << 20;
    LONGLONG best = -1;
    for (LONGLONG at = p, block = first; at < length && at - p < limit; at += block, block = std::min(2 * block, largest)) {
      bool stop = false;
      for (const Start& s : starts)
        if (s.at >= at && s.at + 188 <= std::min(at + block, length)) {
          if ((stop = past(s.time, target))) break;
          if (s.key) best = s.at;
        }
      if (stop) break;
    }
    if (best >= 0) return best;
    for (LONGLONG to = p, block = first; to > 0; block = std::min(2 * block, largest)) {
      if (p - to >= limit) return p;
      const LONGLONG from = std::max<LONGLONG>(0, to - block);
      LONGLONG found = -1;
      for (const Start& s : starts)
        if (s.at >= from && s.at < to) {
          if (past(s.time, target)) break;
          if (s.key) found = s.at;
        }
      if (found >= 0) return found;
      to = from;
    }
    return LONGLONG{0};
  };
  int fellBack = 0;
  for (double target : {28.95, 29.23, 29.41, 31.1, 10.3}) {
    SCOPED_TRACE(target);
    const auto wanted = static_cast<REFERENCE_TIME>(target * 1e7);
    const uint64_t keyTarget = (f.duration.GetStartPcr().Base + 45000 + static_cast<uint64_t>(wanted) * 9 / 1000);
    const LONGLONG pcrLanding = f.SeekTo(target);
    CTsFileSeek seek(f.duration);
    seek.SetReader(&f.reader);
    seek.SetKeyFrameTarget(kVideoPid, CTsFileSeek::KeyFrameKind::Mpeg, keyTarget);
    const size_t logged = env.LogMessages().size();
    seek.Seek(wanted);
    EXPECT_EQ(f.reader.GetPosition(), byBlocks(pcrLanding, keyTarget));
    const std::vector<std::string> log = env.LogMessages();
    for (size_t i = logged; i < log.size(); ++i) fellBack += log[i].find("out of decode order") != std::string::npos;
  }
  // The seeks near the picture out of order read it.
  EXPECT_GE(fellBack, 2);
}
