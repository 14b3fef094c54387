// Opening a source: classifying the name, making the readers, the
// demultiplexer's start-up reading and the first duration.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "base/Log.h"
#include "base/TimeUnits.h"
#include "filter/BriskletFilter.h"
#include "filter/TsFileSeek.h"
#include "filter/SourceKind.h"
#include "platform/com/unknown.h"
#include "platform/win32/strings.h"
#include "platform/win32/time.h"
#include "sources/MemoryReader.h"
#include "sources/MultiFileReader.h"
#include "sources/TspFile.h"

namespace {

std::unique_ptr<FileReader> MakeReader(brisklet::SourceKind kind) {
  if (kind == brisklet::SourceKind::TimeshiftBuffer) return std::unique_ptr<FileReader>(new (std::nothrow) MultiFileReader());
  return std::unique_ptr<FileReader>(new (std::nothrow) FileReader());
}

}  // namespace

STDMETHODIMP CBriskletFilter::Load(LPCOLESTR fileName, const AM_MEDIA_TYPE*) {
  WriteLog("CBriskletFilter::Load()");
  if (fileName == nullptr) return E_POINTER;
  m_mainReader.reset();
  m_durationReader.reset();
  m_lastSeekTime = 0;
  m_lastSeekRequest = 0;
  m_seekCopiesDue = 0;
  m_rtspStartMove = 0;
  m_rtspSessionStart = 0;
  m_timelineKeyPts.Reset();
  m_timelineVideoPid = -1;
  m_timelineVideoType = -1;
  m_timelinePcrPid = -1;
  m_seeking = 0;
  m_bRecording = false;
  ClearSourceError();

  // The whole name is kept: a name cut short would open another file. One
  // longer than a reader takes is refused.
  const size_t length = std::wcslen(fileName);
  if (length > FileReader::kMaxFileName) {
    WriteLog("CBriskletFilter::Load() name of %u characters is longer than the %u a source name may have",
             static_cast<unsigned>(length), static_cast<unsigned>(FileReader::kMaxFileName));
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  m_sourceName.assign(fileName, length);

  // The single-byte copy of the name is what the kinds are told apart by;
  // its bytes are the file name as given.
  std::string address = platform::ToNativePath(m_sourceName);
  const brisklet::SourceKind kind = brisklet::ClassifySource(address);

  if (kind == brisklet::SourceKind::File || kind == brisklet::SourceKind::TimeshiftBuffer) {
    const bool live = kind == brisklet::SourceKind::TimeshiftBuffer;
    m_bTimeShifting = live;
    m_bLiveTv = live;
    m_mainReader = MakeReader(kind);
    if (!m_mainReader) return E_OUTOFMEMORY;
    m_durationReader = MakeReader(kind);
    if (!m_durationReader) return E_OUTOFMEMORY;
    // A source that cannot be opened is not an error here: the start-up
    // finds no data and the duration stays 0.
    m_mainReader->SetFileName(m_sourceName.c_str());
    m_mainReader->OpenFile();
    m_durationReader->SetFileName(m_sourceName.c_str());
    m_durationReader->OpenFile();

    m_demultiplexer->SetFileReader(m_mainReader.get());
    m_demultiplexer->Start();

    {
      // Read before the duration lock: the demultiplexer takes that lock
      // inside its read lock when a new channel comes, so the other order
      // here could deadlock with a read.
      const CPidTable pids = m_demultiplexer->GetPidTable();
      CAutoLock lock(&m_durationLock);
      m_duration.SetReader(m_durationReader.get());
      // A timeshift buffer's clock jumps where the writer changed channel, a
      // recording's where two were joined or the broadcaster restarted its
      // clock: both are timed and sought along the runs of the clock.
      m_duration.SetFollowClockJumps(true);
      // A recording's front is not written again as a timeshift file's may be.
      m_duration.SetFrontStays(!live);
      m_duration.ScanDuration();
      m_previousHostDuration = 0;
      m_duration.LogClockRuns();
      // The scan may have found the PCR PID empty and fallen back to PES
      // timestamps.
      m_demultiplexer->SetPtsClockPid(m_duration.ClockFromPts() ? m_duration.GetPcrPid() : -1);
      WriteLog("start:%x end:%x %f", static_cast<unsigned>(m_duration.GetStartPcr().Base & 0xFFFFFFFF),
               static_cast<unsigned>(m_duration.GetEndPcr().Base & 0xFFFFFFFF),
               brisklet::LogSeconds(m_duration.GetDuration()));
      // The source's first key frame: where a run from its start begins
      // video, so where a recording's timeline begins; and how far pictures
      // lead the clock, which seeks use to find the key frame for a time.
      if (!pids.videoPids.empty() &&
          CTsFileSeek::FirstKeyFrame(*m_durationReader, m_duration.PacketSize(), pids.videoPids.front().Pid,
                                     CTsFileSeek::KindOfStreamType(pids.videoPids.front().StreamType),
                                     m_timelineKeyPts)) {
        m_timelineVideoPid = pids.videoPids.front().Pid;
        m_timelineVideoType = pids.videoPids.front().StreamType;
        m_timelinePcrPid = m_duration.GetPcrPid();
        WriteLog("first key frame at %f", m_timelineKeyPts.ToSeconds());
      }
    }
    m_mainReader->SetPosition(0, FILE_BEGIN);
    return S_OK;
  }

  if (kind == brisklet::SourceKind::Rtsp) {
    WriteLog("open rtsp:%s", brisklet::LogEscaped(address.c_str()).c_str());
    if (!m_rtspClient->OpenStream(address.c_str())) {
      SetOpenError(m_rtspClient->LastError());
      return E_FAIL;
    }
    const bool live = brisklet::IsLiveRtspAddress(address);
    m_bTimeShifting = live;
    m_bLiveTv = live;
  } else {
    m_bTimeShifting = true;
    m_bLiveTv = true;
    const brisklet::TspAddress tsp = brisklet::ReadTspFile(address);
    if (!tsp.Ok()) {
      SetOpenError(tsp.error);
      return E_FAIL;
    }
    address = tsp.address;
    WriteLog("open %s", brisklet::LogEscaped(address.c_str()).c_str());
    if (!m_rtspClient->OpenStream(address.c_str())) {
      SetOpenError(m_rtspClient->LastError());
      return E_FAIL;
    }
  }

  // The start-up run of an RTSP source: stream just long enough for the
  // demultiplexer to learn the program, then stop until the graph pauses.
  m_rtspBuffer->Clear();
  m_rtspBuffer->Run(true);
  m_rtspClient->Play(0.0, 0.0);
  m_mainReader.reset(new (std::nothrow) CMemoryReader(m_rtspBuffer.get()));
  if (!m_mainReader) return E_OUTOFMEMORY;
  m_demultiplexer->SetFileReader(m_mainReader.get());
  m_demultiplexer->Start();
  m_rtspBuffer->Run(false);
  WriteLog("close rtsp:%s", brisklet::LogEscaped(address.c_str()).c_str());
  m_rtspClient->Stop();
  // A server that offers a transport stream, answers every request and
  // sends nothing: said so, not taken for a reply without a transport
  // stream.
  if (m_rtspClient->PacketsReceived() == 0 && m_rtspClient->OffersTransportStream()) {
    char text[64];
    std::snprintf(text, sizeof(text), "no data from the server in %u s",
                  static_cast<unsigned>(CDeMultiplexer::kStartTimeoutMs / 1000));
    SetOpenError(text);
    return E_FAIL;
  }

  const long long announced = m_rtspClient->GetStreamDuration();
  m_rtspStartTick = GetTickCount() - static_cast<DWORD>(announced);
  {
    CAutoLock lock(&m_durationLock);
    CPcr start = m_duration.GetStartPcr();
    start.Valid = true;
    CPcr end;
    end.FromSeconds(start.ToSeconds() + static_cast<double>(announced) / 1000.0);
    end.Valid = true;
    const CPcr none;
    m_duration.SetPcrs(start, end, none);
    m_previousHostDuration = 0;
  }
  return S_OK;
}

STDMETHODIMP CBriskletFilter::GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE* pmt) {
  if (fileName == nullptr) return E_POINTER;
  *fileName = nullptr;
  if (!m_sourceName.empty()) {
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((m_sourceName.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::wmemcpy(copy, m_sourceName.c_str(), m_sourceName.size() + 1);
    *fileName = copy;
  }
  if (pmt) {
    std::memset(pmt, 0, sizeof(*pmt));
    pmt->majortype = MEDIATYPE_Stream;
    pmt->subtype = MEDIASUBTYPE_MPEG2_PROGRAM;
  }
  return S_OK;
}
