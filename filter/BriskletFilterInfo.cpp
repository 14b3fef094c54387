// IBriskletInfo: copies of the demultiplexer's program and video format and
// of the duration's PCRs, taken under their own locks.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/TimeUnits.h"
#include "filter/BriskletFilter.h"

namespace {

// Both sizes come from the array types, so the source needs no terminator: three letters filling a
// char[3] go into a char[4] as they are, with a zero after them.
template <size_t N, size_t M>
void CopyText(char (&to)[N], const char (&from)[M]) {
  const size_t n = std::min(N - 1, M);
  size_t i = 0;
  for (; i < n && from[i] != 0; ++i) to[i] = from[i];
  // The loop stops at N - 1 at the latest, so at least one zero is written and no old bytes stay
  // behind the text.
  std::fill(to + i, to + N, 0);
}

// An invalid PCR becomes -1 because 0 is a legitimate clock value.
int64_t Base(const CPcr& pcr) { return pcr.Valid ? static_cast<int64_t>(pcr.Base) : -1; }

// The program and its streams as the PID table lists them.
void FillProgram(const CPidTable& pids, BriskletProgramInfo* info) {
  // The counts in info serve as the next free index, so the caller must have zeroed the structure
  // first.
  info->serviceId = pids.ServiceId;
  info->pmtPid = pids.PmtPid;
  info->pcrPid = pids.PcrPid;
  for (const VideoPidInfo& v : pids.videoPids) {
    // Tested before the count goes up, so the index stays inside the array. Streams beyond the
    // limit are left out without an error.
    if (info->videoCount == kBriskletInfoMaxStreams) break;
    BriskletStreamInfo& s = info->video[info->videoCount++];
    s.pid = v.Pid;
    s.streamType = v.StreamType;
  }
  for (const AudioPidInfo& a : pids.audioPids) {
    if (info->audioCount == kBriskletInfoMaxStreams) break;
    BriskletStreamInfo& s = info->audio[info->audioCount++];
    s.pid = a.Pid;
    // For audio and subtitles this field carries the service type from the PID table.
    s.streamType = a.AudioServiceType;
    CopyText(s.language, a.Lang);
  }
  for (const SubtitlePidInfo& t : pids.subtitlePids) {
    if (info->subtitleCount == kBriskletInfoMaxStreams) break;
    BriskletStreamInfo& s = info->subtitles[info->subtitleCount++];
    s.pid = t.Pid;
    s.streamType = t.SubtitleServiceType;
    CopyText(s.language, t.Lang);
  }
  for (const OtherPidInfo& o : pids.otherPids) {
    if (info->otherCount == kBriskletInfoMaxStreams) break;
    BriskletOtherStream& s = info->other[info->otherCount++];
    s.pid = o.Pid;
    s.streamType = o.StreamType;
    // Cuts the codec text to the field and ends it. Unlike CopyText, this needs a source that is
    // NUL-terminated.
    std::snprintf(s.codec, sizeof(s.codec), "%s", o.Codec);
    CopyText(s.language, o.Lang);
  }
  info->teletextPid = pids.TeletextPid;
  for (const TeletextServiceInfo& page : pids.TeletextInfo) {
    // Teletext pages have a limit of their own, separate from that of the streams.
    if (info->teletextPageCount == kBriskletInfoMaxPages) break;
    BriskletTeletextPage& p = info->teletext[info->teletextPageCount++];
    p.page = page.Page;
    p.type = page.ServiceType;
    CopyText(p.language, page.Lang);
  }
}

}  // namespace

STDMETHODIMP CBriskletFilter::GetProgramInfo(BriskletProgramInfo* info) {
  if (info == nullptr) return E_POINTER;
  // Clears whatever the host left in the structure; FillProgram counts up from these zeros.
  std::memset(info, 0, sizeof(*info));
  FillProgram(m_demultiplexer->GetPidTable(), info);

  // Fetched apart from the PID table and the duration, so a channel change in between can leave
  // the parts describing different moments.
  const VideoFormatSummary format = m_demultiplexer->GetVideoFormat();
  info->videoFormatValid = format.isValid ? 1 : 0;
  info->videoFormatType = format.streamType;
  info->width = format.width;
  info->height = format.height;
  info->aspectX = format.aspectX;
  info->aspectY = format.aspectY;
  info->fps = format.fps;
  info->interlaced = format.isInterlaced;
  info->frameRateNum = format.frameRateNum;
  info->frameRateDen = format.frameRateDen;

  // One snapshot serves all four values below, so they belong together even if the duration is
  // updated meanwhile.
  const CTsDuration duration = GetDurationSnapshot();
  info->durationMs = brisklet::WholeMs(duration.GetDuration());
  info->startPcr = Base(duration.GetStartPcr());
  info->endPcr = Base(duration.GetEndPcr());
  info->maxPcr = Base(duration.GetMaxPcr());
  return S_OK;
}

STDMETHODIMP CBriskletFilter::SetProgram(LONG serviceId) {
  // The wish is only passed on: S_OK does not say that such a program exists.
  m_demultiplexer->SetPreferredProgram(serviceId);
  return S_OK;
}

STDMETHODIMP CBriskletFilter::GetProgramCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<LONG>(m_demultiplexer->GetPrograms().size());
  return S_OK;
}

STDMETHODIMP CBriskletFilter::GetProgram(LONG index, BriskletProgramInfo* info, BOOL* pmtSeen, BOOL* chosen) {
  if (info == nullptr) return E_POINTER;
  // A copy, so the size check and the access see the same list. It may differ from the one
  // GetProgramCount counted.
  const std::vector<CPatParser::Program> programs = m_demultiplexer->GetPrograms();
  // The sign is tested before the cast, which would turn -1 into a huge number. With two programs,
  // 0 and 1 pass and 2 is refused, leaving the outputs untouched.
  if (index < 0 || static_cast<size_t>(index) >= programs.size()) return E_INVALIDARG;
  const CPatParser::Program& program = programs[static_cast<size_t>(index)];
  std::memset(info, 0, sizeof(*info));
  FillProgram(program.table, info);
  // Known from the PAT even before the PMT has come.
  info->serviceId = program.serviceId;
  info->pmtPid = program.pmtPid;
  info->durationMs = 0;
  // Uses the same -1 as Base gives for an invalid PCR. The video format fields stay zero here.
  info->startPcr = info->endPcr = info->maxPcr = -1;
  if (pmtSeen) *pmtSeen = program.pmtSeen ? TRUE : FALSE;
  if (chosen) *chosen = program.chosen ? TRUE : FALSE;
  return S_OK;
}
