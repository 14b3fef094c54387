// The stand-in for the subtitle renderer "Nestavo Glyphcast": a renderer
// of transport-stream samples on the input pin "In" that implements
// IGlyphcast and records every call made to it.
#pragma once

#include <string>
#include <vector>

#include "filter/HostInterfaces.h"
#include "host/Renderers.h"

namespace host {

inline constexpr wchar_t kGlyphcastName[] = L"Nestavo Glyphcast";

class CGlyphcastStandIn final : public CRendererFilter, public IGlyphcast {
 public:
  static CGlyphcastStandIn* Create();

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  STDMETHODIMP SetSourceActive(int active) override;
  STDMETHODIMP NotifyChannelChange() override;
  STDMETHODIMP SetSubtitlePid(int pid) override;
  STDMETHODIMP SetFirstPcr(LONGLONG pcrBase) override;
  STDMETHODIMP NotifySeek(REFERENCE_TIME* position) override;
  STDMETHODIMP SetTimeCompensation(REFERENCE_TIME* compensation) override;

  // Each call as "Name(argument)", in order.
  std::vector<std::string> Calls() const;
  // The last time compensation the filter gave; false before the first.
  bool Compensation(REFERENCE_TIME* compensation) const;
  // The last first-PCR base the filter gave; false before the first.
  bool FirstPcr(LONGLONG* pcrBase) const;

 private:
  CGlyphcastStandIn();
  void Record(std::string call);
  mutable std::mutex m_callLock;
  std::vector<std::string> m_calls;
  bool m_hasCompensation = false;
  REFERENCE_TIME m_compensation = 0;
  bool m_hasFirstPcr = false;
  LONGLONG m_firstPcr = 0;
};

}  // namespace host
