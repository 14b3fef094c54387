/*
 * Runs a source pin's streaming on a worker thread driven by commands. Active creates the thread
 * and sends CMD_INIT, then CMD_PAUSE, which takes ThreadProc into DoBufferProcessingLoop; Inactive
 * decommits, sends CMD_STOP and CMD_EXIT, and closes the thread. Both hold the filter's state lock
 * while they wait for the answers, so code run on the worker, FillBuffer and the OnThread hooks
 * included, must not wait for that lock.
 */
#include "platform/dshow/sourcestream.h"

CSourceStream::CSourceStream(LPCSTR objectName, HRESULT* phr, CSource* filter, LPCWSTR pinName)
    : CBaseOutputPin(objectName, filter, filter->pStateLock(), phr, pinName), m_pFilter(filter) {
  const HRESULT hr = m_pFilter->AddPin(this);
  // Written only on failure, so success here does not hide an error already set by the base class.
  if (FAILED(hr) && phr) *phr = hr;
}

CSourceStream::~CSourceStream() { m_pFilter->RemovePin(this); }

BOOL CSourceStream::CheckRequest(Command* command) {
  DWORD request = 0;
  if (!CAMThread::CheckRequest(&request)) return FALSE;
  if (command) *command = static_cast<Command>(request);
  return TRUE;
}

HRESULT CSourceStream::Active() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (m_pFilter->IsActive()) return S_FALSE;  // already running
  if (!IsConnected()) return NOERROR;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  if (ThreadExists()) return E_UNEXPECTED;
  if (!Create()) return E_FAIL;
  hr = Init();
  if (FAILED(hr)) return hr;
  return Pause();
}

HRESULT CSourceStream::Inactive() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!IsConnected()) return NOERROR;
  // Decommitting first frees a thread that waits for a buffer.
  HRESULT hr = CBaseOutputPin::Inactive();
  if (FAILED(hr)) return hr;
  if (ThreadExists()) {
    hr = Stop();
    if (FAILED(hr)) return hr;
    hr = Exit();
    if (FAILED(hr)) return hr;
    Close();
  }
  return NOERROR;
}

DWORD CSourceStream::ThreadProc() {
  Command command;
  do {
    command = GetRequest();
    if (command != CMD_INIT) Reply(static_cast<DWORD>(E_UNEXPECTED));
  } while (command != CMD_INIT);

  HRESULT hr = OnThreadCreate();
  if (FAILED(hr)) {
    // Called after a failed OnThreadCreate too, so an override must cope with a half-made state.
    OnThreadDestroy();
    Reply(static_cast<DWORD>(hr));
    return 1;
  }
  Reply(NOERROR);

  do {
    // After CMD_STOP has ended the buffer loop, this returns that same, still unanswered command.
    command = GetRequest();
    switch (command) {
      case CMD_EXIT:
      case CMD_STOP:
        Reply(NOERROR);
        break;
      case CMD_RUN:    // a run without a pause first starts the loop too
      case CMD_PAUSE:
        Reply(NOERROR);
        DoBufferProcessingLoop();
        break;
      default:
        Reply(static_cast<DWORD>(E_NOTIMPL));
        break;
    }
  } while (command != CMD_EXIT);

  hr = OnThreadDestroy();
  return FAILED(hr) ? 1 : 0;
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
  Command command;
  OnThreadStartPlay();
  do {
    while (!CheckRequest(&command)) {
      IMediaSample* sample = nullptr;
      HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr)) {
        // After a decommit each try fails at once; the short sleep keeps the loop from spinning
        // until the stop command is seen.
        Sleep(1);
        continue;
      }
      hr = FillBuffer(sample);
      // Only exactly S_OK gets the sample delivered. Each branch releases the sample once,
      // whatever the outcome.
      if (hr == S_OK) {
        hr = Deliver(sample);
        sample->Release();
        // Downstream refused or is flushing/stopping: wait for a command.
        if (hr != S_OK) return S_OK;
      } else if (hr == S_FALSE) {
        sample->Release();
        DeliverEndOfStream();
        return S_OK;
      } else {
        sample->Release();
        DeliverEndOfStream();
        m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
      }
    }
    // The command stays pending for ThreadProc unless answered here.
    if (command == CMD_RUN || command == CMD_PAUSE) Reply(NOERROR);
    else if (command != CMD_STOP) Reply(static_cast<DWORD>(E_UNEXPECTED));
  } while (command != CMD_STOP);
  return S_FALSE;
}

HRESULT CSourceStream::GetMediaType(int position, CMediaType* pmt) {
  if (pmt == nullptr) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return GetMediaType(pmt);
}

HRESULT CSourceStream::GetMediaType(CMediaType*) { return E_UNEXPECTED; }

// A pin that leaves the single-type GetMediaType at its default, which returns E_UNEXPECTED,
// refuses every type here.
HRESULT CSourceStream::CheckMediaType(const CMediaType* pmt) {
  if (pmt == nullptr) return E_POINTER;
  CAutoLock lock(m_pFilter->pStateLock());
  CMediaType own;
  if (FAILED(GetMediaType(&own))) return E_FAIL;
  return own == *pmt ? NOERROR : E_FAIL;
}
