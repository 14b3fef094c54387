// The filter object around its pins: opening each kind of source, the name
// it reports, the duration thread of a growing file and the host-control
// interfaces, on the real filter with real streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "filter/BriskletFilter.h"
#include "host/FilterGraph.h"
#include "platform/win32/strings.h"
#include "tests/support/TestEnv.h"

using testing_support::IsolatedEnvironment;
using Clock = std::chrono::steady_clock;

namespace {

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

std::filesystem::path MakeStream(const std::filesystem::path& dir, int seconds, const std::string& name) {
  const auto path = dir / name;
  const std::string cmd = "ffmpeg -v error -y -bitexact -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                          "sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
                          " -c:v mpeg2video -g 12 -c:a mp2 -metadata:s:a:0 language=deu -f mpegts '" +
                          path.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return path;
}

struct Filter {
  Filter() {
    HRESULT hr = S_OK;
    filter = static_cast<CBriskletFilter*>(CBriskletFilter::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
  }
  ~Filter() { filter->NonDelegatingRelease(); }
  HRESULT Load(const std::string& name) { return filter->Load(platform::FromUtf8(name).c_str(), nullptr); }
  CBriskletFilter* filter;
};

}  // namespace

TEST(FilterCore, LoadsARecordingAndReportsItsName) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  IsolatedEnvironment env;
  const auto path = MakeStream(env.dir().path(), 6, "rec.ts");
  Filter f;

  LPOLESTR name = reinterpret_cast<LPOLESTR>(1);
  EXPECT_EQ(f.filter->GetCurFile(&name, nullptr), S_OK);  // before any Load
  EXPECT_EQ(name, nullptr);

  ASSERT_EQ(f.Load(path.string()), S_OK);
  AM_MEDIA_TYPE mt;
  ASSERT_EQ(f.filter->GetCurFile(&name, &mt), S_OK);
  EXPECT_EQ(platform::ToUtf8(name), path.string());
  CoTaskMemFree(name);
  EXPECT_TRUE(mt.majortype == MEDIATYPE_Stream);
  EXPECT_TRUE(mt.subtype == MEDIASUBTYPE_MPEG2_PROGRAM);
  EXPECT_EQ(mt.cbFormat, 0u);

  EXPECT_FALSE(f.filter->IsTimeShifting());
  EXPECT_TRUE(f.filter->IsFileSource());
  const CPidTable pids = f.filter->GetDemultiplexer().GetPidTable();
  ASSERT_EQ(pids.videoPids.size(), 1u);
  ASSERT_EQ(pids.audioPids.size(), 1u);
  REFERENCE_TIME duration = 0;
  ASSERT_EQ(f.filter->GetDuration(&duration), S_OK);
  EXPECT_NEAR(duration / 1e7, 6.0, 0.3);
  bool logged = false;
  for (const std::string& m : env.LogMessages()) logged |= m.rfind("start:", 0) == 0;
  EXPECT_TRUE(logged);

  // The audio streams through IAMStreamSelect.
  DWORD count = 0;
  EXPECT_EQ(f.filter->Count(&count), S_OK);
  EXPECT_EQ(count, 1u);
  DWORD flags = 0;
  LPWSTR streamName = nullptr;
  AM_MEDIA_TYPE* streamType = nullptr;
  ASSERT_EQ(f.filter->Info(0, &streamType, &flags, nullptr, nullptr, &streamName, nullptr, nullptr), S_OK);
  EXPECT_EQ(flags, static_cast<DWORD>(AMSTREAMSELECTINFO_EXCLUSIVE));
  ASSERT_NE(streamName, nullptr);
  EXPECT_EQ(platform::ToUtf8(streamName), "deu");
  CoTaskMemFree(streamName);
  ASSERT_NE(streamType, nullptr);
  EXPECT_TRUE(streamType->majortype == MEDIATYPE_Audio);
  DeleteMediaType(streamType);
}

TEST(FilterCore, SourcesThatCannotBeOpened) {
  IsolatedEnvironment env;
  Filter f;
  // A .tsp file that is not there, and an RTSP address nobody serves.
  auto t0 = Clock::now();
  EXPECT_EQ(f.Load((env.dir() / "ab.tsp").string()), E_FAIL);
  EXPECT_EQ(f.Load("rtsp://127.0.0.1:1/stream1"), E_FAIL);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(12));

  // A missing file is not an error: the start-up gives up and the duration
  // stays 0.
  t0 = Clock::now();
  EXPECT_EQ(f.Load((env.dir() / "missing.ts").string()), S_OK);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(4900));
  REFERENCE_TIME duration = -1;
  f.filter->GetDuration(&duration);
  EXPECT_EQ(duration, 0);
}

TEST(FilterCore, TspFileNamesTheRtspAddress) {
  IsolatedEnvironment env;
  // 100 bytes of header, then an address that no server answers.
  std::string tsp(100, 'h');
  tsp += "rtsp://127.0.0.1:1/stream9";
  tsp += '\0';
  tsp += "ignored";
  testing_support::WriteFile(env.dir() / "live.tsp", tsp);
  Filter f;
  EXPECT_EQ(f.Load((env.dir() / "live.tsp").string()), E_FAIL);
  EXPECT_TRUE(env.LogContains("open rtsp://127.0.0.1:1/stream9"));
  EXPECT_TRUE(f.filter->IsTimeShifting());

  // A file that names no address fails with the reason, and no session is
  // tried.
  auto openStreams = [&] {
    const std::vector<std::string> log = env.LogMessages();
    return std::count(log.begin(), log.end(), "CRTSPClient::OpenStream()");
  };
  const auto before = openStreams();
  testing_support::WriteFile(env.dir() / "short.tsp", std::string(60, 'h'));
  EXPECT_EQ(f.Load((env.dir() / "short.tsp").string()), E_FAIL);
  EXPECT_TRUE(env.LogContains("open failed: the .tsp file ends within its 100-byte header (60 bytes)"));
  EXPECT_EQ(openStreams(), before);
}

TEST(FilterCore, DurationThreadFollowsAGrowingFile) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  IsolatedEnvironment env;
  const auto whole = MakeStream(env.dir().path(), 8, "whole.ts");
  const std::string bytes = testing_support::ReadFile(whole);
  const size_t half = (bytes.size() / 2 / 188) * 188;
  const auto growing = env.dir() / "growing.ts";
  testing_support::WriteFile(growing, bytes.substr(0, half));
  // Held open for writing, as a recorder holds its file: the reader then
  // opens it sharing write access and measures it afresh every time.
  std::ofstream out(growing, std::ios::binary | std::ios::app);

  Filter f;
  host::CFilterGraph* graph = host::CFilterGraph::Create();
  graph->AddFilter(f.filter, L"Nestavo File Reader");
  ASSERT_EQ(f.Load(growing.string()), S_OK);
  REFERENCE_TIME before = 0;
  f.filter->GetDuration(&before);
  ASSERT_EQ(graph->Pause(), S_OK);

  out << bytes.substr(half);
  out.flush();
  EXPECT_TRUE(graph->WaitForEvent(EC_LENGTH_CHANGED, 4000));
  // A tick may have scanned the append half written; a later one sees the
  // whole file, whose duration a scan of the complete stream gives.
  FileReader wholeReader;
  wholeReader.SetFileName(platform::FromUtf8(whole.string()).c_str());
  wholeReader.OpenFile();
  CTsDuration wholeDuration;
  wholeDuration.SetReader(&wholeReader);
  wholeDuration.ScanDuration();
  const REFERENCE_TIME expected = wholeDuration.GetDuration();
  REFERENCE_TIME after = 0;
  for (int i = 0; i < 50 && after != expected; ++i) {
    f.filter->GetDuration(&after);
    if (after != expected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(after, before + 20000000);
  EXPECT_EQ(after, expected);
  EXPECT_NEAR(after / 1e7, 8.0, 0.3);
  graph->Stop();
  // Stop waits a while for the duration thread, which may be scanning.
  EXPECT_TRUE(env.WaitForLog("CBriskletFilter::ThreadProc stopped()"));
  graph->RemoveFilter(f.filter);
  graph->Release();
}

TEST(FilterCore, ZappingFlagsAndRelaxedMode) {
  IsolatedEnvironment env;
  Filter f;
  f.filter->OnZapping(0x80);
  EXPECT_TRUE(f.filter->m_bOnZap);
  EXPECT_FALSE(f.filter->m_bZapAborted);
  EXPECT_EQ(f.filter->GetDemultiplexer().RequestedPatVersion(), 0);
  f.filter->OnZapping(0);
  EXPECT_TRUE(f.filter->m_bOnZap);
  EXPECT_TRUE(f.filter->m_bZapAborted);
  f.filter->OnZapping(0x40);
  EXPECT_TRUE(env.LogContains("OnZapping 40"));

  f.filter->SetRelaxedMode(TRUE);
  EXPECT_TRUE(f.filter->GetDemultiplexer().m_bRelaxedMode);
  EXPECT_TRUE(env.LogContains("Relaxed discontinuities filtering"));
  f.filter->SetRelaxedMode(FALSE);
  EXPECT_FALSE(f.filter->GetDemultiplexer().m_bRelaxedMode);
}

TEST(FilterCore, SeekWhileStoppedOnlyRemembers) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  IsolatedEnvironment env;
  const auto path = MakeStream(env.dir().path(), 6, "rec.ts");
  Filter f;
  ASSERT_EQ(f.Load(path.string()), S_OK);
  f.filter->m_bStoppedSinceSeek = true;
  REFERENCE_TIME at = 30000000;
  f.filter->SeekStart(&at, IPinHost::SeekingPin::Audio);
  EXPECT_EQ(f.filter->m_lastSeekRequest, 30000000);
  EXPECT_EQ(f.filter->m_lastSeekTime, 30000000);
  EXPECT_FALSE(f.filter->m_bStoppedSinceSeek);
  for (const std::string& m : env.LogMessages()) EXPECT_EQ(m.find("SeekStart"), std::string::npos) << m;
}

// A target counted from a start PCR that the source has since left behind
// (a timeshift buffer dropping its oldest part between SeekStart and the
// search) is moved back by as much: the search counts from the new start.
TEST(FilterCore, SeekMakesUpForAStartThatMovedSinceTheTargetWasCounted) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  IsolatedEnvironment env;
  const auto path = MakeStream(env.dir().path(), 20, "rec.ts");
  Filter f;
  ASSERT_EQ(f.Load(path.string()), S_OK);
  // A start that moves is a timeshift buffer's, whose moves are known by
  // the starts of its clock's runs; here the recording's one clock stands
  // for it.
  {
    CAutoLock lock(f.filter->GetDurationLock());
    f.filter->m_duration.SetFollowClockJumps(false);
  }
  auto stoppedAt = [&]() {
    double found = -1;
    for (const std::string& m : env.LogMessages())
      if (m.rfind(" stop seek: ", 0) == 0) found = std::atof(m.c_str() + 12);
    return found;
  };
  REFERENCE_TIME target = 100000000;  // 10 s
  f.filter->Seek(&target, true);
  EXPECT_NEAR(stoppedAt(), 10.0, 0.2);

  // ffmpeg's first PCR lies 0.7 s into the clock: a start half a second
  // before it.
  const CPcr start = f.filter->GetDurationSnapshot().GetStartPcr();
  ASSERT_GT(start.ToSeconds(), 0.5);
  CPcr earlier;
  earlier.FromSeconds(start.ToSeconds() - 0.5);
  earlier.Valid = true;
  f.filter->Seek(&target, true, &earlier);
  EXPECT_NEAR(stoppedAt(), 9.5, 0.2);
  const std::string moved = "CBriskletFilter::  Seek-> the start moved ";
  double logged = -1;
  for (const std::string& m : env.LogMessages())
    if (m.rfind(moved, 0) == 0) logged = std::atof(m.c_str() + moved.size());
  EXPECT_NEAR(logged, 0.5, 0.01);
}
