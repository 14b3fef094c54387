// Operations of CBriskletFilter whose behaviour needs the readers, the
// demultiplexer or the duration estimator, which the filter does not hold
// yet. Each refuses with E_NOTIMPL, so that a host sees plainly that the
// operation is not available; each moves out of this file to the source
// file of its concern as that concern is built.
#include "filter/BriskletFilter.h"

STDMETHODIMP CBriskletFilter::Load(LPCOLESTR, const AM_MEDIA_TYPE*) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE*) {
  if (fileName) *fileName = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP CBriskletFilter::Count(DWORD*) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::Info(LONG, AM_MEDIA_TYPE**, DWORD*, LCID*, DWORD*, LPWSTR*, IUnknown**, IUnknown**) {
  return E_NOTIMPL;
}
STDMETHODIMP CBriskletFilter::Enable(LONG, DWORD) { return E_NOTIMPL; }

STDMETHODIMP CBriskletFilter::SetSubtitleStream(LONG) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::GetSubtitleStreamType(LONG, int*) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::GetSubtitleStreamCount(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::GetCurrentSubtitleStream(LONG*) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::GetSubtitleStreamLanguage(LONG, char*) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::SetSubtitleResetCallback(SubtitleResetCallback) { return E_NOTIMPL; }

STDMETHODIMP CBriskletFilter::SetTeletextTSPacketCallback(TeletextPacketCallback) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::SetTeletextEventCallback(TeletextEventCallback) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::SetTeletextServiceInfoCallback(TeletextServiceInfoCallback) { return E_NOTIMPL; }

STDMETHODIMP CBriskletFilter::GetAudioStream(int*) { return E_NOTIMPL; }

STDMETHODIMP CBriskletFilter::SetRelaxedMode(BOOL) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::OnZapping(int) { return E_NOTIMPL; }
STDMETHODIMP CBriskletFilter::OnGraphRebuild(int) { return E_NOTIMPL; }

// Nothing starts the duration thread until the state changes that run it
// exist; the body has no work of its own before then.
void CBriskletFilter::ThreadProc() {}
