/*
 * Answers IGlyphcast by writing each call down as text, while sample handling stays with the
 * CRendererFilter base. Calls that carry a PCR base or a time compensation also keep the latest
 * value in typed form. m_callLock guards the log and these values, so one thread can read them
 * while another makes calls.
 */
#include "host/Glyphcast.h"

namespace host {

namespace {
RendererOptions GlyphcastOptions() {
  RendererOptions options;
  options.majorType = MEDIATYPE_Stream;
  options.pinName = L"In";
  return options;
}
}  // namespace

CGlyphcastStandIn::CGlyphcastStandIn() : CRendererFilter(GlyphcastOptions(), nullptr) {}

CGlyphcastStandIn* CGlyphcastStandIn::Create() {
  auto* filter = new CGlyphcastStandIn;
  filter->NonDelegatingAddRef();
  // The caller owns this first reference and has to release it.
  return filter;
}

STDMETHODIMP CGlyphcastStandIn::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (riid == IID_IGlyphcast) return GetInterface(static_cast<IGlyphcast*>(this), ppv);
  return CRendererFilter::NonDelegatingQueryInterface(riid, ppv);
}

void CGlyphcastStandIn::Record(std::string call) {
  std::lock_guard<std::mutex> lock(m_callLock);
  m_calls.push_back(std::move(call));
}

std::vector<std::string> CGlyphcastStandIn::Calls() const {
  std::lock_guard<std::mutex> lock(m_callLock);
  return m_calls;
}

STDMETHODIMP CGlyphcastStandIn::SetSourceActive(int active) {
  Record("SetSourceActive(" + std::to_string(active) + ")");
  return S_OK;
}

STDMETHODIMP CGlyphcastStandIn::NotifyChannelChange() {
  Record("NotifyChannelChange()");
  return S_OK;
}

STDMETHODIMP CGlyphcastStandIn::SetSubtitlePid(int pid) {
  Record("SetSubtitlePid(" + std::to_string(pid) + ")");
  return S_OK;
}

bool CGlyphcastStandIn::FirstPcr(LONGLONG* pcrBase) const {
  std::lock_guard<std::mutex> lock(m_callLock);
  // Before the first base this writes 0, so only the return value tells a real 0 from none.
  if (pcrBase) *pcrBase = m_firstPcr;
  return m_hasFirstPcr;
}

STDMETHODIMP CGlyphcastStandIn::SetFirstPcr(LONGLONG pcrBase) {
  {
    // This block must end before Record, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(m_callLock);
    m_firstPcr = pcrBase;
    m_hasFirstPcr = true;
  }
  Record("SetFirstPcr(" + std::to_string(pcrBase) + ")");
  return S_OK;
}

STDMETHODIMP CGlyphcastStandIn::NotifySeek(REFERENCE_TIME* position) {
  Record("NotifySeek(" + (position ? std::to_string(*position) : std::string("null")) + ")");
  return S_OK;
}

bool CGlyphcastStandIn::Compensation(REFERENCE_TIME* compensation) const {
  std::lock_guard<std::mutex> lock(m_callLock);
  if (compensation) *compensation = m_compensation;
  return m_hasCompensation;
}

STDMETHODIMP CGlyphcastStandIn::SetTimeCompensation(REFERENCE_TIME* compensation) {
  // A null pointer is logged as "SetTimeCompensation(null)" and leaves the last compensation in
  // place.
  if (compensation) {
    std::lock_guard<std::mutex> lock(m_callLock);
    m_compensation = *compensation;
    m_hasCompensation = true;
  }
  Record("SetTimeCompensation(" + (compensation ? std::to_string(*compensation) : std::string("null")) + ")");
  return S_OK;
}

}  // namespace host
