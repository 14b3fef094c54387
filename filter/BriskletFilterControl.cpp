// The host-facing control interfaces: audio and subtitle stream selection,
// teletext hooks and IBrisklet; and what the demultiplexer asks of the
// filter and its pins.
#include <cstring>

#include "base/Log.h"
#include "filter/BriskletFilter.h"
#include "pins/AudioPin.h"
#include "pins/SubtitlePin.h"
#include "pins/VideoPin.h"
#include "platform/dshow/mediatype.h"
#include "platform/win32/strings.h"

namespace {
// Room for an audio stream's name, in wide characters with the terminator.
constexpr int kStreamNameLength = 20;
// The host's OnZapping code for a zap that has begun: a new channel's PAT
// is on its way. 0 or less ends a zap without one; other codes only log.
constexpr int kZapStarted = 0x80;
}  // namespace

// ---- IAMStreamSelect over the audio streams

STDMETHODIMP CBriskletFilter::Count(DWORD* streams) {
  if (streams == nullptr) return E_POINTER;
  *streams = static_cast<DWORD>(m_demultiplexer->GetAudioStreamCount());
  return S_OK;
}

// The flags argument has no name and no effect. The index goes to the demultiplexer without a
// range check here, and S_OK comes back whatever it does with it.
STDMETHODIMP CBriskletFilter::Enable(LONG index, DWORD) {
  m_demultiplexer->SetAudioStream(static_cast<int32_t>(index));
  return S_OK;
}

// Every output is optional: a null pointer skips that part. The name and the media type are
// allocated for the caller, who has to free them. The index is not checked here, so the answer for
// a bad one depends on what the demultiplexer leaves in the locals below.
STDMETHODIMP CBriskletFilter::Info(LONG index, AM_MEDIA_TYPE** pmt, DWORD* flags, LCID* lcid, DWORD* group,
                                   LPWSTR* name, IUnknown** object, IUnknown** unk) {
  if (flags) {
    // Starts at -1 so that, if the call sets nothing, no index from 0 up is flagged as the current
    // stream.
    int32_t current = -1;
    m_demultiplexer->GetAudioStream(current);
    *flags = current == index ? AMSTREAMSELECTINFO_EXCLUSIVE : 0;
  }
  if (lcid) *lcid = 0;
  if (group) *group = 0;
  if (object) *object = nullptr;
  if (unk) *unk = nullptr;
  if (name) {
    char language[8] = {0};
    m_demultiplexer->GetAudioStreamInfo(static_cast<int32_t>(index), language);
    // Ends the text even if the call filled all eight bytes, since the conversion below reads up
    // to a NUL.
    language[7] = 0;
    *name = static_cast<LPWSTR>(CoTaskMemAlloc(kStreamNameLength * sizeof(WCHAR)));
    // A failed allocation still returns S_OK, with a null name as the only sign of it.
    if (*name) {
      const std::wstring wide = platform::FromUtf8(language);
      // Leaves one place for the terminator: "eng" gives n = 3, and a name could run to 19
      // characters before being cut.
      const size_t n = std::min<size_t>(wide.size(), kStreamNameLength - 1);
      std::wmemcpy(*name, wide.c_str(), n);
      (*name)[n] = 0;
    }
  }
  if (pmt) {
    // A local that goes away at the end of this block, so the caller is handed an allocated copy
    // instead.
    CMediaType mediaType;
    m_demultiplexer->GetAudioStreamMediaType(static_cast<int32_t>(index), mediaType);
    *pmt = CreateMediaType(&mediaType);
  }
  return S_OK;
}

// ---- IAudioStream

STDMETHODIMP CBriskletFilter::GetAudioStream(int* index) {
  if (index == nullptr) return E_POINTER;
  // The demultiplexer reports through an int32_t reference and the interface through an int
  // pointer, hence the local between them.
  int32_t current = -1;
  m_demultiplexer->GetAudioStream(current);
  *index = current;
  return S_OK;
}

// ---- ISubtitleStream: S_FALSE for a refused index

STDMETHODIMP CBriskletFilter::SetSubtitleStream(LONG index) {
  // The demultiplexer answers true for a refusal, the reverse of the usual sense. S_FALSE counts
  // as success for SUCCEEDED(), so a host that cares must compare with S_OK.
  return m_demultiplexer->SetSubtitleStream(static_cast<int32_t>(index)) ? S_FALSE : S_OK;
}

// The answer concerns the current subtitle stream whatever index is passed.
STDMETHODIMP CBriskletFilter::GetSubtitleStreamType(LONG, int* type) {
  if (type == nullptr) return E_POINTER;
  // Set beforehand because the output is written on a refusal too: the host then reads 0 unless
  // the demultiplexer put something else there.
  int32_t t = 0;
  const bool refused = m_demultiplexer->GetCurrentSubtitleStreamType(t);
  *type = t;
  return refused ? S_FALSE : S_OK;
}

STDMETHODIMP CBriskletFilter::GetSubtitleStreamCount(LONG* count) {
  if (count == nullptr) return E_POINTER;
  int32_t n = 0;
  const bool refused = m_demultiplexer->GetSubtitleStreamCount(n);
  *count = n;
  return refused ? S_FALSE : S_OK;
}

STDMETHODIMP CBriskletFilter::GetCurrentSubtitleStream(LONG* index) {
  if (index == nullptr) return E_POINTER;
  int32_t i = 0;
  const bool refused = m_demultiplexer->GetSubtitleStream(i);
  *index = i;
  return refused ? S_FALSE : S_OK;
}

// The text is written straight into the caller's buffer. No size is passed along, so the caller
// has to know how much room a language takes.
STDMETHODIMP CBriskletFilter::GetSubtitleStreamLanguage(LONG index, char* language) {
  if (language == nullptr) return E_POINTER;
  return m_demultiplexer->GetSubtitleStreamLanguage(static_cast<int32_t>(index), language) ? S_FALSE : S_OK;
}

STDMETHODIMP CBriskletFilter::SetSubtitleResetCallback(SubtitleResetCallback callback) {
  m_demultiplexer->SetSubtitleResetCallback(callback);
  return S_OK;
}

// ---- ITeletextSource

STDMETHODIMP CBriskletFilter::SetTeletextTSPacketCallback(TeletextPacketCallback callback) {
  WriteLog("Setting Teletext TS packet callback");
  m_demultiplexer->SetTeletextTSPacketCallback(callback);
  return S_OK;
}

STDMETHODIMP CBriskletFilter::SetTeletextEventCallback(TeletextEventCallback callback) {
  WriteLog("Setting Teletext Event callback");
  m_demultiplexer->SetTeletextEventCallback(callback);
  return S_OK;
}

STDMETHODIMP CBriskletFilter::SetTeletextServiceInfoCallback(TeletextServiceInfoCallback callback) {
  WriteLog("Setting Teletext Service Info callback");
  m_demultiplexer->SetTeletextServiceInfoCallback(callback);
  return S_OK;
}

// ---- IBrisklet

STDMETHODIMP CBriskletFilter::SetRelaxedMode(BOOL relaxed) {
  WriteLog("SetRelaxedMode");
  // BOOL is an integer, so any nonzero value turns the relaxed mode on.
  if (relaxed) {
    WriteLog("Relaxed discontinuities filtering");
    m_demultiplexer->m_bRelaxedMode = true;
  } else {
    WriteLog("Normal discontinuities filtering");
    m_demultiplexer->m_bRelaxedMode = false;
  }
  return S_OK;
}

STDMETHODIMP CBriskletFilter::OnZapping(int code) {
  WriteLog("OnZapping %x", static_cast<unsigned>(code));
  // Starting a zap sets m_bOnZap, asks for a new PAT and clears the aborted mark. Ending one
  // forgets the PAT version and sets that mark, but leaves m_bOnZap as it was. A code such as 1
  // changes nothing.
  if (code == kZapStarted) {
    m_bOnZap = true;
    m_demultiplexer->RequestNewPat();
    m_bZapAborted = false;
  } else if (code <= 0) {
    m_demultiplexer->ResetPatVersion();
    m_bZapAborted = true;
  }
  return S_OK;
}

STDMETHODIMP CBriskletFilter::OnGraphRebuild(int value) {
  // The value is only logged; the demultiplexer is told of the rebuild without it.
  WriteLog("CBriskletFilter::OnGraphRebuild %d", value);
  m_demultiplexer->OnGraphRebuilt();
  return S_OK;
}

// ---- What the demultiplexer asks of the filter

bool CBriskletFilter::IsSourceActive() { return IsFileSource() || m_rtspBuffer->IsRunning(); }

// The pointer is tested first, so this may be asked before the pin exists or after it is gone, and
// the answer is then false.
bool CBriskletFilter::IsAudioPinConnected() { return m_pAudioPin && m_pAudioPin->IsConnected(); }
bool CBriskletFilter::IsVideoPinConnected() { return m_pVideoPin && m_pVideoPin->IsConnected(); }
// The connection test also covers a missing pin, so it must stay ahead of the media type
// comparison.
bool CBriskletFilter::AudioPinHasMediaType(const CMediaType& type) {
  return IsAudioPinConnected() && m_pAudioPin->CurrentMediaType() == type;
}
bool CBriskletFilter::IsSubtitlePinConnected() { return m_pSubtitlePin && m_pSubtitlePin->IsConnected(); }

bool CBriskletFilter::AllowSlowMotionDuringZapping() {
  return m_pAudioPin && m_pAudioPin->m_bAllowSlowMotionDuringZapping;
}

void CBriskletFilter::NotifySubtitleChannelChange() {
  // The member is read once into a local, so the null test and the call use the same pointer. With
  // no renderer the notice is dropped, not kept for a later one.
  if (IGlyphcast* renderer = m_pSubtitleRenderer) renderer->NotifyChannelChange();
}

void CBriskletFilter::SetSubtitlePid(int32_t pid) {
  // Nothing is stored here: a renderer that is set afterwards does not learn this PID from this
  // call.
  if (IGlyphcast* renderer = m_pSubtitleRenderer) renderer->SetSubtitlePid(pid);
}

void CBriskletFilter::SetSubtitleFirstPcr(int64_t pcrBase) {
  if (IGlyphcast* renderer = m_pSubtitleRenderer) renderer->SetFirstPcr(pcrBase);
}

// ---- What the pins ask of the filter

void CBriskletFilter::SetCompensation(REFERENCE_TIME compensation, REFERENCE_TIME clockOnStart,
                                      REFERENCE_TIME addVideoCompensation) {
  // The three values are only stored here. Of them, m_compensation is the one whose address
  // GiveSubtitleRendererCompensation passes on.
  m_clockOnStart = clockOnStart;
  m_compensation = compensation;
  m_addVideoCompensation = addVideoCompensation;
}

// Returns false when there is no renderer, so the caller can tell that nothing was handed over.
bool CBriskletFilter::GiveSubtitleRendererCompensation() {
  IGlyphcast* renderer = m_pSubtitleRenderer;
  if (renderer == nullptr) return false;
  WriteLog("aud:pDVBSubtitleFilter->SetTimeCompensation");
  // Passes the address of the member that SetCompensation writes, not a copy of its value.
  renderer->SetTimeCompensation(&m_compensation);
  return true;
}
